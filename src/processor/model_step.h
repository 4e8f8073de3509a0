#pragma once
// Conditioning rows and one call of the model function.
//
// Cells are int32: a style or audio code c is written as c + 7, a masked or
// empty cell as 6, a role r as r + 7. A row of C cells holds the style cells
// 0..n-1, the audio cells n..n+7 and, when C > n + 8, the role cell n+8.

#include <mlx/mlx.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace tamboril {

using ModelFn = std::function<std::vector<mlx::core::array>(const std::vector<mlx::core::array>&)>;

// One silent frame, as codec tokens (one per level).
extern const std::array<int, 12> kSilenceCodecTokens;

constexpr int kMinCondSize = 20;
constexpr int kMaxCondSize = 64;
constexpr int kAudioTokensPerFrame = 8;
constexpr int kFrameSamplesPerChannel = 1920;

// Empty when the processor supports conditioning rows of `cond_size` cells,
// else the reason.
std::string cond_size_error(int cond_size);

// One conditioning row as host cells. Throws std::invalid_argument for a
// cond size outside kMinCondSize..kMaxCondSize or n outside 0..cond_size-8.
std::vector<int32_t> make_cond_row(const std::vector<int>& style_tokens, const std::vector<int>& audio_tokens, int n,
                                   int cond_size, int role);

// (1, 1, C) int32.
mlx::core::array make_cond_input(const std::vector<int>& style_tokens, const std::vector<int>& audio_tokens, int n,
                                 int cond_size, int role);

// (2, 1, C) int32: row 0 is the plain row; row 1 takes its style cells from
// the live input style tokens and its role cell only when mirror_obeys_role.
mlx::core::array make_guided_cond_input(const std::vector<int>& style_tokens, const std::vector<int>& live_style_tokens,
                                        const std::vector<int>& audio_tokens, int n, int cond_size, int role,
                                        bool mirror_obeys_role);

// clamp(count, 0, 3) rows of (1, 1, C): style masked, audio masked, role masked.
std::vector<mlx::core::array> make_neg_inputs(const std::vector<int>& style_tokens,
                                              const std::vector<int>& audio_tokens, int count, int n, int cond_size,
                                              int role);

// (1, 12) int32: the silence tokens in each level's vocabulary when forcing,
// else all -1.
mlx::core::array make_forced_tokens(bool force);
std::array<int32_t, 12> forced_token_values(bool force);

struct StepParams {
  float temperature = 1.0f;
  int top_k = 30;
  bool has_dad_alpha = false;
  float dad_alpha = 1.0f;
  int num_scales = 0;
  float style_scale = 0.0f;
  float audio_scale = 0.0f;
  float role_scale = 0.0f;
  bool guided = false;
  float coarse_style = 0.0f;
  float fine_style = 0.0f;
  float coarse_fine_cutoff = 0.0f;
  bool force_tokens = false;
};

struct StepResult {
  mlx::core::array audio;                   // lazy
  mlx::core::array tokens;                  // lazy; shape (0) when the model returns none
  std::vector<mlx::core::array> new_state;  // lazy
};

// The model function's positional inputs, in order: cond, temperature,
// top_k, [dad_alpha], scales..., negative rows..., [coarse, fine, cutoff],
// forced tokens, state...
std::vector<mlx::core::array> build_step_inputs(const mlx::core::array& cond, const StepParams& params,
                                                const std::vector<mlx::core::array>& neg_rows,
                                                const std::vector<mlx::core::array>& state);

// Splits a model's outputs: [audio, (tokens), new_state...]. Throws
// std::runtime_error unless the outputs hold S+1 or S+2 arrays, at least
// 3,840 audio values, at least 8 tokens when present, and a new state with
// the old state's dtypes and shapes.
StepResult split_step_outputs(std::vector<mlx::core::array> outputs, const std::vector<mlx::core::array>& state);

// Builds the inputs, calls `fn` once and splits its outputs.
StepResult run_step(const ModelFn& fn, const mlx::core::array& cond, const StepParams& params,
                    const std::vector<mlx::core::array>& neg_rows, const std::vector<mlx::core::array>& state);

// The same, taking the state over: the step holds the only references to
// the state arrays, so when its outputs are evaluated MLX may write the new
// state into their buffers (a model that updates a cache slot by slot then
// copies nothing of it). `state` is left empty.
StepResult run_step(const ModelFn& fn, const mlx::core::array& cond, const StepParams& params,
                    const std::vector<mlx::core::array>& neg_rows, std::vector<mlx::core::array>&& state);

// Reading what the model returned. A frame evaluates the raw outputs
// together with the rest of its work (`eval_pending`), then reads them from
// host memory: row-contiguous float32 or int16 audio and integer tokens are
// read in place, other layouts and dtypes are converted by MLX first (one
// more evaluation).

// Evaluates `arrays` unless every one is already available. An MLX
// evaluation always makes a round trip to the stream's thread, even when
// there is nothing left to compute.
void eval_pending(const std::vector<mlx::core::array>& arrays);

// The first 1,920 values (row-major) into `left`, the next 1,920 into
// `right`, as float; int16 output is scaled by 2^-15. Evaluates `audio`
// when it is not available yet. Throws std::runtime_error when `audio`
// holds fewer than 3,840 values.
void read_audio_output(const mlx::core::array& audio, float* left, float* right);

// The first `count` values (row-major) as codes clamped to 0..1023, zeros
// where the array holds fewer. Evaluates `tokens` when it is not available
// yet.
void copy_token_codes(const mlx::core::array& tokens, int* out, int count);

// Evaluates a token array and returns its first `count` values as codes
// clamped to 0..1023 (zeros when it holds fewer).
std::vector<int> read_tokens(const mlx::core::array& tokens, int count = kAudioTokensPerFrame);

}  // namespace tamboril
