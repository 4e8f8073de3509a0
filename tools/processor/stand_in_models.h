#pragma once
// Synthetic stand-in models (not trained models): small MLX functions with
// the calling convention of the real model function and audio encoder,
// written through MLX's own export path.

#include <mlx/mlx.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace tamboril::fixtures {

struct SineParams {
  int cond_size = 20;
  bool has_dad_alpha = false;
  int num_scales = 2;
  int num_negatives = 2;
  // 1 = state_0 (sample counter); 2 adds a (1,4) float32 state_1; 0 = stateless.
  int num_states = 1;
  bool int16_audio = false;
  bool token_output = true;
  // Which traces the file holds.
  bool batch1 = true;
  bool batch2 = false;
  // State indices doubled on axis 0 in the batch-2 trace.
  std::vector<int> batch2_state_indices = {0};
};

// The "sine" model. state_0 (1,1) float32 counts samples. Audio (1,2,1920):
// left A*sin(2*pi*f*(n+t)/48000), right at 1.5 f, with A = 0.25*temperature
// (times DAD alpha when present), 0 while forced[0] != -1, and
// f = 220 + cond[0,0,0] + 0.5*cond[0,0,12] Hz. Tokens (1,12) int32: the
// eight audio cells - 7, then zeros. New state: n + 1920 (other states + 1).
std::vector<mlx::core::array> sine_model(const SineParams& params, bool guided,
                                         const std::vector<mlx::core::array>& in);

// Example arguments of one trace (batch 1 or the guided batch 2).
std::vector<mlx::core::array> sine_example_inputs(const SineParams& params, bool guided);

// Initial state as stored (batch 1 shapes unless only batch 2 is traced).
std::vector<mlx::core::array> sine_initial_state(const SineParams& params);

// Writes <dir>/<name>.mlxfn with the traces of `params`.
void export_sine(const SineParams& params, const std::string& mlxfn_path);

// The "rms" audio encoder: input frame (1,1920,2) float32 [+ state_0 (1,1)
// frame counter]. Tokens (1,12) int32 = round(clamp(peak,0,1)*1023): level 0
// from the left peak, level 1 from the right, the rest from both.
void export_rms_encoder(const std::string& mlxfn_path, bool streaming);

// The "decoder" model: a stand-in with the shape and cost of a real per-frame
// decoder, for measuring how large a model the CPU can play. Same calling
// convention as the sine model at batch 1 (cond, temperature, top_k, the
// guidance scales, the negative rows, the forced tokens, then the state).
// As classifier-free guidance needs, the conditional row and every negative
// row run through the whole network each frame, as the rows of one batch:
// per row it sums the embeddings of the conditioning cells, runs `depth`
// pre-norm blocks of single-head attention over that row's cache of the last
// `context` frames and a 4x-wide GELU MLP, and projects to 12 levels of 1024
// logits. Each guidance scale pushes the conditional logits away from those
// of its negative row; the tokens are the arg-max of the guided logits (or
// the forced token), and the frame's audio (1,2,1920) comes from the
// conditional row. State: the keys and the values of each block in turn
// (rows, context, width) float32, into which each frame writes its slot (the
// frame counter modulo the context, so the oldest frame gives way), then a
// (1,1) frame counter. Weights are random (fixed seed), stored as linear
// layers store them, and live inside the exported function, as a real
// model's do.
struct DecoderParams {
  int width = 512;
  int depth = 6;
  int context = 100;  // frames of attention cache (4 s)
  int cond_size = 20;
  int num_scales = 2;
  int num_negatives = 2;
};

// Weights of the function: 12 x depth x width^2 in the blocks, plus the
// embedding table, the token head and the audio head.
long long decoder_parameter_count(const DecoderParams& params);
// Rows of the batch each frame runs: the conditional row and the negatives.
int decoder_rows(const DecoderParams& params);
std::vector<mlx::core::array> decoder_example_inputs(const DecoderParams& params);
std::vector<mlx::core::array> decoder_initial_state(const DecoderParams& params);
void export_decoder(const DecoderParams& params, const std::string& mlxfn_path);

using Metadata = std::unordered_map<std::string, std::string>;

void save_state(const std::string& path, const std::vector<mlx::core::array>& state, const Metadata& metadata,
                const std::vector<int>& names = {});

}  // namespace tamboril::fixtures
