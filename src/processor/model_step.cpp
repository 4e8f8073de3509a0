/*
 * Builds the integer conditioning rows and the positional input list for one model call, then
 * checks, splits and reads what the call returns. The conditioning and negative rows go through
 * build_step_inputs into the function, and the new_state of a result has the layout needed to be
 * the state of the next call. Results stay lazy through run_step. The readers evaluate what is
 * still pending, so a caller that wants a single evaluation for the whole frame runs eval_pending
 * before them.
 */
#include "processor/model_step.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tamboril {

namespace mx = mlx::core;

const std::array<int, 12> kSilenceCodecTokens = {681, 886, 404, 457, 991, 119, 1023, 35, 48, 121, 200, 6};

namespace {

constexpr int32_t kMaskedCell = 6;
constexpr int32_t kCellOffset = 7;
constexpr int kCodebookSize = 1024;

// Codes outside the codebook are pulled to its nearest end, so the cell lies in 7..1030 and cannot
// collide with the masked value 6. For example, 1500 becomes 1023 + 7 = 1030.
int32_t code_cell(int code) { return std::clamp(code, 0, kCodebookSize - 1) + kCellOffset; }

// A negative style token means an empty cell and gives 6, whereas a negative audio code goes
// straight to code_cell and gives 7.
int32_t style_cell(int token) { return token < 0 ? kMaskedCell : code_cell(token); }

void check_layout(int n, int cond_size) {
  const std::string err = cond_size_error(cond_size);
  if (!err.empty()) throw std::invalid_argument(err);
  // The unchecked writes of fill_row rely on this bound. With 20 cells, n = 12 just fits and
  // leaves no role cell, while n = 13 is refused.
  if (n < 0 || n + kAudioTokensPerFrame > cond_size) {
    throw std::invalid_argument("Conditioning row of " + std::to_string(cond_size) + " cells has no room for " +
                                std::to_string(n) + " style cells and 8 audio cells");
  }
}

// Writes one row into `row` (cond_size cells). Parts can be masked.
void fill_row(int32_t* row, const std::vector<int>& style_tokens, const std::vector<int>& audio_tokens, int n,
              int cond_size, int role, bool mask_style, bool mask_audio, bool mask_role) {
  // Starting from a fully masked row means that short token lists, masked parts and any cells
  // behind the role need no further handling.
  std::fill(row, row + cond_size, kMaskedCell);
  if (!mask_style) {
    const int ns = std::min<int>(n, static_cast<int>(style_tokens.size()));
    for (int i = 0; i < ns; ++i) row[i] = style_cell(style_tokens[i]);
  }
  if (!mask_audio) {
    const int na = std::min<int>(kAudioTokensPerFrame, static_cast<int>(audio_tokens.size()));
    for (int j = 0; j < na; ++j) row[n + j] = code_cell(audio_tokens[j]);
  }
  // A role cell exists only if the row goes on after the audio cells: with n = 12, a row of 21
  // cells has it at index 20 and a row of 20 has none. Role -1 leaves it masked.
  if (!mask_role && role != -1 && n + 8 < cond_size) row[n + 8] = role + kCellOffset;
}

mx::array int_array(const std::vector<int32_t>& cells, mx::Shape shape) {
  return mx::array(cells.begin(), std::move(shape), mx::int32);
}

mx::array scalar_f32(float v) { return mx::array(&v, {1}, mx::float32); }

mx::array scale_array(float v, bool guided) {
  // A guided call has two conditioning rows, so the scale is given once for each of them.
  if (!guided) return scalar_f32(v);
  const float two[2] = {v, v};
  return mx::array(two, {2}, mx::float32);
}

std::string shape_text(const mx::Shape& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + ")";
}

std::string shape_text(const mx::array& a) { return shape_text(a.shape()); }

}  // namespace

std::string cond_size_error(int cond_size) {
  if (cond_size >= kMinCondSize && cond_size <= kMaxCondSize) return "";
  return "Unsupported model signature: signature_cond_size=" + std::to_string(cond_size) +
         " (tamboril supports 20 to 64 cells)";
}

std::vector<int32_t> make_cond_row(const std::vector<int>& style_tokens, const std::vector<int>& audio_tokens, int n,
                                   int cond_size, int role) {
  check_layout(n, cond_size);
  std::vector<int32_t> row(cond_size);
  fill_row(row.data(), style_tokens, audio_tokens, n, cond_size, role, false, false, false);
  return row;
}

mx::array make_cond_input(const std::vector<int>& style_tokens, const std::vector<int>& audio_tokens, int n,
                          int cond_size, int role) {
  return int_array(make_cond_row(style_tokens, audio_tokens, n, cond_size, role), {1, 1, cond_size});
}

mx::array make_guided_cond_input(const std::vector<int>& style_tokens, const std::vector<int>& live_style_tokens,
                                 const std::vector<int>& audio_tokens, int n, int cond_size, int role,
                                 bool mirror_obeys_role) {
  check_layout(n, cond_size);
  std::vector<int32_t> rows(2 * static_cast<size_t>(cond_size));
  fill_row(rows.data(), style_tokens, audio_tokens, n, cond_size, role, false, false, false);
  fill_row(rows.data() + cond_size, live_style_tokens, audio_tokens, n, cond_size, role, false, false,
           !mirror_obeys_role);
  return int_array(rows, {2, 1, cond_size});
}

std::vector<mx::array> make_neg_inputs(const std::vector<int>& style_tokens, const std::vector<int>& audio_tokens,
                                       int count, int n, int cond_size, int role) {
  check_layout(n, cond_size);
  const int k = std::clamp(count, 0, 3);
  std::vector<mx::array> out;
  std::vector<int32_t> row(cond_size);
  for (int r = 0; r < k; ++r) {
    // One buffer is refilled for every row, which works because mx::array copies the cells when it
    // is built.
    fill_row(row.data(), style_tokens, audio_tokens, n, cond_size, role, r == 0, r == 1, r == 2);
    out.push_back(int_array(row, {1, 1, cond_size}));
  }
  return out;
}

std::array<int32_t, 12> forced_token_values(bool force) {
  std::array<int32_t, 12> v;
  // Each level has its own block of 1024 values, and the offset is 6 here, not the 7 of
  // conditioning cells. Level 0 gives 681 + 6 = 687 and level 1 gives 886 + 6 + 1024 = 1916.
  for (int i = 0; i < 12; ++i) v[i] = force ? kSilenceCodecTokens[i] + 6 + kCodebookSize * i : -1;
  return v;
}

mx::array make_forced_tokens(bool force) {
  const auto v = forced_token_values(force);
  return mx::array(v.data(), {1, 12}, mx::int32);
}

std::vector<mx::array> build_step_inputs(const mx::array& cond, const StepParams& p,
                                         const std::vector<mx::array>& neg_rows, const std::vector<mx::array>& state) {
  std::vector<mx::array> in;
  // Apart from negative rows and state there are at most 11 inputs, so the list never reallocates
  // while it is filled.
  in.reserve(12 + neg_rows.size() + state.size());
  in.push_back(cond);
  in.push_back(scalar_f32(p.temperature));
  const int32_t top_k = p.top_k;
  in.push_back(mx::array(&top_k, {1}, mx::int32));
  if (p.has_dad_alpha) in.push_back(scalar_f32(p.dad_alpha));
  // num_scales takes a prefix of this fixed order: 2 sends the style and audio scales but not the
  // role scale.
  const float scales[3] = {p.style_scale, p.audio_scale, p.role_scale};
  const int ns = std::clamp(p.num_scales, 0, 3);
  for (int i = 0; i < ns; ++i) in.push_back(scale_array(scales[i], p.guided));
  for (const auto& row : neg_rows) in.push_back(row);
  if (p.guided) {
    in.push_back(scalar_f32(p.coarse_style));
    in.push_back(scalar_f32(p.fine_style));
    in.push_back(scalar_f32(p.coarse_fine_cutoff));
  }
  in.push_back(make_forced_tokens(p.force_tokens));
  for (const auto& s : state) in.push_back(s);
  return in;
}

namespace {

// The dtypes and shapes a model's new state must keep.
struct StateLayout {
  std::vector<mx::Dtype> dtypes;
  std::vector<mx::Shape> shapes;

  // Copies only dtypes and shapes and keeps no reference to the arrays, so a layout can outlive
  // the state it describes without holding its buffers.
  explicit StateLayout(const std::vector<mx::array>& state) {
    dtypes.reserve(state.size());
    shapes.reserve(state.size());
    for (const mx::array& a : state) {
      dtypes.push_back(a.dtype());
      shapes.push_back(a.shape());
    }
  }
};

StepResult split_outputs(std::vector<mx::array> outputs, const StateLayout& state) {
  const size_t s = state.dtypes.size();
  if (outputs.size() != s + 1 && outputs.size() != s + 2) {
    throw std::runtime_error("Model returned " + std::to_string(outputs.size()) + " outputs for " + std::to_string(s) +
                             " state arrays (expected " + std::to_string(s + 1) + " or " + std::to_string(s + 2) + ")");
  }
  // Only the count tells whether tokens were returned. For 10 state arrays, 11 outputs mean audio
  // and state, and 12 mean that tokens sit at index 1 and the state starts at index 2.
  const bool has_tokens = outputs.size() == s + 2;
  if (outputs[0].size() < 2 * static_cast<size_t>(kFrameSamplesPerChannel)) {
    throw std::runtime_error("Model audio output " + shape_text(outputs[0]) + " holds fewer than 3840 samples");
  }
  if (has_tokens && outputs[1].size() < static_cast<size_t>(kAudioTokensPerFrame)) {
    throw std::runtime_error("Model token output " + shape_text(outputs[1]) + " holds fewer than 8 tokens");
  }
  const size_t first_state = has_tokens ? 2 : 1;
  for (size_t i = 0; i < s; ++i) {
    const mx::array& got = outputs[first_state + i];
    // Stops a state of another dtype or shape here, before it can be fed into the next call.
    if (got.dtype() != state.dtypes[i] || got.shape() != state.shapes[i]) {
      throw std::runtime_error("Model state output " + std::to_string(i) + " " + shape_text(got) +
                               " does not match its input " + shape_text(state.shapes[i]));
    }
  }
  StepResult r{outputs[0], has_tokens ? outputs[1] : mx::zeros({0}, mx::int32), {}};
  r.new_state.assign(outputs.begin() + first_state, outputs.end());
  return r;
}

}  // namespace

StepResult split_step_outputs(std::vector<mx::array> outputs, const std::vector<mx::array>& state) {
  return split_outputs(std::move(outputs), StateLayout(state));
}

StepResult run_step(const ModelFn& fn, const mx::array& cond, const StepParams& params,
                    const std::vector<mx::array>& neg_rows, const std::vector<mx::array>& state) {
  return split_step_outputs(fn(build_step_inputs(cond, params, neg_rows, state)), state);
}

StepResult run_step(const ModelFn& fn, const mx::array& cond, const StepParams& params,
                    const std::vector<mx::array>& neg_rows, std::vector<mx::array>&& state) {
  // Must be taken before the state is cleared below, since the check of the outputs still needs
  // the old dtypes and shapes.
  const StateLayout layout(state);
  std::vector<mx::array> outputs;
  {
    const std::vector<mx::array> inputs = build_step_inputs(cond, params, neg_rows, state);
    // `inputs` already holds its own references, so clearing makes them the last ones on this
    // side, and the inner scope drops them before the outputs are returned. A reference kept
    // longer would stop MLX from reusing the buffers. If `fn` throws, the caller's state is
    // already gone.
    state.clear();
    outputs = fn(inputs);
  }
  return split_outputs(std::move(outputs), layout);
}

namespace {

// The audio output as float32 values in row-major order; int16 output is
// scaled by 2^-15.
mx::array audio_output_as_float(const mx::array& audio) {
  mx::array f = mx::astype(mx::flatten(audio), mx::float32);
  if (audio.dtype() == mx::int16) f = mx::multiply(f, mx::array(1.0f / 32768.0f));
  return mx::contiguous(f);
}

// A token array as int32 values in row-major order.
mx::array tokens_as_int(const mx::array& tokens) { return mx::contiguous(mx::astype(mx::flatten(tokens), mx::int32)); }

// Evaluated data can still be strided or transposed, and walking its raw pointer would then give
// the values in the wrong order.
bool readable_in_place(const mx::array& a) { return a.is_available() && a.flags().row_contiguous; }

template <typename T>
void clamp_codes(const T* p, size_t n, int* out, int count) {
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    // Clamping in T before the cast matters for int64: a value beyond the range of int becomes
    // 1023 instead of being cut to its low bits.
    out[i] = i < n ? static_cast<int>(std::clamp<T>(p[i], 0, kCodebookSize - 1)) : 0;
  }
}

}  // namespace

void eval_pending(const std::vector<mx::array>& arrays) {
  for (const mx::array& a : arrays) {
    if (!a.is_available()) {
      // A single pending array sends the whole list into one evaluation, so several pending arrays
      // share one round trip.
      mx::eval(arrays);
      return;
    }
  }
}

void read_audio_output(const mx::array& audio, float* left, float* right) {
  constexpr size_t kN = kFrameSamplesPerChannel;
  if (audio.size() < 2 * kN) throw std::runtime_error("Model audio output holds fewer than 3840 samples");
  if (!audio.is_available()) eval_pending({audio});
  if (readable_in_place(audio) && audio.dtype() == mx::float32) {
    const float* p = audio.data<float>();
    std::memcpy(left, p, kN * sizeof(float));
    std::memcpy(right, p + kN, kN * sizeof(float));
  } else if (readable_in_place(audio) && audio.dtype() == mx::int16) {
    const int16_t* p = audio.data<int16_t>();
    constexpr float kScale = 1.0f / 32768.0f;
    for (size_t i = 0; i < kN; ++i) {
      left[i] = static_cast<float>(p[i]) * kScale;
      right[i] = static_cast<float>(p[kN + i]) * kScale;
    }
  } else {
    const mx::array f = audio_output_as_float(audio);
    mx::eval(f);
    // Recurses only once, because the converted array is evaluated, contiguous float32 and takes
    // the first branch.
    read_audio_output(f, left, right);
  }
}

void copy_token_codes(const mx::array& tokens, int* out, int count) {
  if (count <= 0) return;
  const size_t n = std::min<size_t>(static_cast<size_t>(count), tokens.size());
  // The empty array that stands for missing tokens ends here with zeros, without any evaluation.
  if (n == 0) {
    std::fill(out, out + count, 0);
    return;
  }
  if (!tokens.is_available()) eval_pending({tokens});
  if (readable_in_place(tokens) && tokens.dtype() == mx::int32) {
    clamp_codes(tokens.data<int32_t>(), n, out, count);
  } else if (readable_in_place(tokens) && tokens.dtype() == mx::int64) {
    clamp_codes(tokens.data<int64_t>(), n, out, count);
  } else {
    const mx::array t = tokens_as_int(tokens);
    mx::eval(t);
    copy_token_codes(t, out, count);
  }
}

std::vector<int> read_tokens(const mx::array& tokens, int count) {
  // A negative count gives an empty vector, and copy_token_codes returns at once for it.
  std::vector<int> out(static_cast<size_t>(std::max(count, 0)), 0);
  copy_token_codes(tokens, out.data(), count);
  return out;
}

}  // namespace tamboril
