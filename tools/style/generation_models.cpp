/*
 * Builds small deterministic models and arrays whose outputs can be worked out by hand, and writes
 * some of them to disk. export_echo traces echo_model on the arrays from echo_example_inputs,
 * which end with those of echo_initial_state. These functions must agree on the order and number
 * of arrays, because echo_model tells its inputs apart by position alone. Unless
 * missing_state_output is set, the state it returns has the layout of the state it takes, so one
 * call can feed the next. The codec encoder, state writer and PCA arrays are independent of that
 * chain.
 */
#include "style/generation_models.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace tamboril::fixtures {

namespace mx = mlx::core;

namespace {

constexpr int kLevels = 12;
constexpr int kEncoderFrames = 700;
constexpr int kEncoderLevels = 14;

mx::array flat_f32(const mx::array& a) { return mx::reshape(mx::astype(a, mx::float32), {-1}); }

// `values` cut or zero-padded to exactly `places` floats.
mx::array fit(const mx::array& values, int places) {
  const int n = static_cast<int>(values.size());
  if (n >= places) return mx::slice(values, {0}, {places});
  return mx::concatenate({values, mx::zeros({places - n}, mx::float32)}, 0);
}

// Flat tokens of the codes (counter + k) mod 1024, as int32 (1,12).
mx::array counter_tokens(const mx::array& counter) {
  // A token is code + 6 + 1024 k, so level k owns the range 6 + 1024 k to 1029 + 1024 k and no two
  // levels share a token. With counter 1023, level 0 gets token 1029, while level 1 wraps to code
  // 0 and gets token 1030.
  const mx::array levels = mx::reshape(mx::arange(kLevels, mx::int32), {1, kLevels});
  const mx::array base = mx::reshape(mx::astype(counter, mx::int32), {1, 1});
  const mx::array codes = mx::remainder(mx::add(base, levels), mx::array(1024));
  return mx::add(mx::add(codes, mx::array(6)), mx::multiply(levels, mx::array(1024)));
}

}  // namespace

std::vector<mx::array> echo_model(const EchoParams& params, const std::vector<mx::array>& in) {
  size_t i = 0;
  const mx::array& cond = in.at(i++);
  const mx::array& temperature = in.at(i++);
  const mx::array& top_k = in.at(i++);
  const mx::array& cfg_style = in.at(i++);
  const mx::array& cfg_notes = in.at(i++);
  const mx::array& cfg_drums = in.at(i++);
  std::vector<mx::array> negatives;
  for (int k = 0; k < params.num_negatives; ++k) negatives.push_back(in.at(i++));
  const mx::array& forced = in.at(i++);
  // Whatever follows the forced tokens counts as state, so a surplus input shows up in the count
  // check below.
  const std::vector<mx::array> state(in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
  const size_t keys = params.key_shapes.size();
  if (state.size() != 1 + keys + (params.has_previous_frame ? 1 : 0)) {
    throw std::invalid_argument("echo: state count");
  }
  const mx::array& counter = state[0];

  // An absent negative still fills its 141 cells, so later cells keep their offsets: 3 x 141 + 12
  // puts the temperature at 435 in each variant.
  const mx::array none = mx::full({kCondCells}, -1.0f);
  std::vector<mx::array> left{flat_f32(cond),
                              negatives.size() >= 1 ? flat_f32(negatives[0]) : none,
                              negatives.size() >= 2 ? flat_f32(negatives[1]) : none,
                              flat_f32(forced),
                              flat_f32(temperature),
                              flat_f32(top_k),
                              flat_f32(cfg_style),
                              flat_f32(cfg_notes),
                              flat_f32(cfg_drums),
                              flat_f32(counter)};
  std::vector<mx::array> key_values;
  for (size_t k = 0; k < keys; ++k) key_values.push_back(flat_f32(state[1 + k]));
  left.push_back(key_values.empty() ? mx::zeros({echo::kKeyPlaces}, mx::float32)
                                    : fit(mx::concatenate(key_values, 0), echo::kKeyPlaces));
  // The count check makes the last state array previous_frame here. The 48 places hold four rows
  // of 12 tokens; three rows leave 12 zeros.
  left.push_back(params.has_previous_frame ? fit(flat_f32(state.back()), echo::kPreviousPlaces)
                                           : mx::zeros({echo::kPreviousPlaces}, mx::float32));
  const mx::array row = fit(mx::concatenate(left, 0), params.audio_samples);
  mx::array audio = mx::reshape(mx::concatenate({row, mx::negative(row)}, 0), {1, 2, params.audio_samples});
  // Casting alone would cut towards zero, so both integer forms round first.
  if (params.audio == EchoAudio::Int16) audio = mx::astype(mx::round(audio), mx::int16);
  if (params.audio == EchoAudio::Int32) audio = mx::astype(mx::round(audio), mx::int32);

  std::vector<mx::array> out{audio, mx::add(counter, mx::array(1.0f))};
  // The zero is uint32 like the keys, so type promotion cannot change their dtype.
  for (size_t k = 0; k < keys; ++k) out.push_back(mx::add(state[1 + k], mx::array(0u, mx::uint32)));
  if (params.has_previous_frame) {
    // The forced tokens are known only when the exported function runs, so this choice must be
    // part of the graph, unlike the ifs on params, which are settled during tracing. The (1,1)
    // condition broadcasts over all 12 levels: a first cell of -1 discards the whole forced row.
    const mx::array forced_on = mx::not_equal(mx::slice(forced, {0, 0}, {1, 1}), mx::array(-1));
    mx::array tokens = mx::where(forced_on, forced, counter_tokens(counter));
    if (params.previous_rows > 0) {
      const int b = params.previous_rows;
      tokens = mx::broadcast_to(mx::reshape(tokens, {1, 1, 1, kLevels}), {1, b, 1, kLevels});
      if (params.diverging_row >= 0 && params.diverging_row < b) {
        std::vector<int32_t> delta(static_cast<size_t>(b) * kLevels, 0);
        // With 3 rows and diverging_row 2 this is element 2 x 12 + 5 = 29. The default of -1 fails
        // the range test and leaves the rows equal.
        delta[static_cast<size_t>(params.diverging_row) * kLevels + 5] = 1;
        tokens = mx::add(tokens, mx::array(delta.begin(), {1, b, 1, kLevels}, mx::int32));
      }
    } else {
      tokens = mx::reshape(tokens, {1, 1, kLevels});
    }
    out.push_back(tokens);
  }
  // Drops previous_frame if there is one, otherwise the last key array, or the counter when there
  // are no keys.
  if (params.missing_state_output) out.pop_back();
  return out;
}

std::vector<mx::array> echo_initial_state(const EchoParams& params) {
  std::vector<mx::array> state{mx::zeros({1, 1}, mx::float32)};
  for (size_t a = 0; a < params.key_shapes.size(); ++a) {
    const std::vector<int>& dims = params.key_shapes[a];
    size_t n = 1;
    for (int d : dims) n *= static_cast<size_t>(d);
    // Key pairs (0, 7 + j + 10 a): easy to tell from rotated ones.
    std::vector<uint32_t> values(n, 0);
    // Shapes {3, 2} and {2} give 0, 7, 0, 8, 0, 9 and then 0, 17.
    for (size_t e = 1; e < n; e += 2) values[e] = static_cast<uint32_t>(7 + e / 2 + 10 * a);
    state.push_back(mx::array(values.begin(), mx::Shape(dims.begin(), dims.end()), mx::uint32));
  }
  if (params.has_previous_frame) {
    mx::array tokens = counter_tokens(mx::zeros({1, 1}, mx::float32));
    tokens = params.previous_rows > 0
                 ? mx::broadcast_to(mx::reshape(tokens, {1, 1, 1, kLevels}), {1, params.previous_rows, 1, kLevels})
                 : mx::reshape(tokens, {1, 1, kLevels});
    // A broadcast array repeats one row through its strides; this lays the rows out in memory one
    // after another.
    state.push_back(mx::contiguous(tokens));
  }
  mx::eval(state);
  return state;
}

std::vector<mx::array> echo_example_inputs(const EchoParams& params) {
  // Order, shapes and dtypes must match what echo_model reads, since the export is traced with
  // exactly these arrays. The forced row of -1 selects the counter tokens.
  std::vector<mx::array> in{mx::zeros({1, 1, kCondCells}, mx::int32),
                            mx::ones({1}, mx::float32),
                            mx::full({1}, 100, mx::int32),
                            mx::ones({1}, mx::float32),
                            mx::ones({1}, mx::float32),
                            mx::ones({1}, mx::float32)};
  for (int k = 0; k < params.num_negatives; ++k) in.push_back(mx::zeros({1, 1, kCondCells}, mx::int32));
  in.push_back(mx::full({1, kLevels}, -1, mx::int32));
  for (const mx::array& s : echo_initial_state(params)) in.push_back(s);
  mx::eval(in);
  return in;
}

void export_echo(const EchoParams& params, const std::string& mlxfn_path) {
  // params is captured by value and fixed by the trace, so each variant needs a file of its own.
  mx::export_function(
      mlxfn_path, [params](const mx::Args& in) { return echo_model(params, in); }, echo_example_inputs(params));
}

void export_codec_encoder(const std::string& mlxfn_path, int frames) {
  auto fn = [frames](const mx::Args& in) {
    const mx::array x = mx::reshape(in.at(0), {1, kEncoderFrames, kGenFrame, 2});
    const mx::array mean = mx::mean(x, 2);  // (1,700,2)
    // A mean of 0.25 gives code 250; -0.1 gives 0 and 1.5 gives 1023.
    const mx::array code = mx::astype(
        mx::clip(mx::round(mx::multiply(mean, mx::array(1000.0f))), mx::array(0.0f), mx::array(1023.0f)), mx::int32);
    const mx::array level0 = mx::slice(code, {0, 0, 0}, {1, kEncoderFrames, 1});
    const mx::array level1 = mx::slice(code, {0, 0, 1}, {1, kEncoderFrames, 2});
    const mx::array index =
        mx::reshape(mx::remainder(mx::arange(kEncoderFrames, mx::int32), mx::array(1024)), {1, kEncoderFrames, 1});
    const mx::array ks = mx::reshape(mx::arange(3, kEncoderLevels, mx::int32), {1, 1, kEncoderLevels - 3});
    // Shapes (1,700,1) and (1,1,11) broadcast to (1,700,11), which brings the levels to 14. A
    // level 0 of 1020 gives 1 at k = 5.
    const mx::array rest = mx::remainder(mx::add(level0, ks), mx::array(1024));
    mx::array tokens = mx::concatenate({level0, level1, index, rest}, 2);
    // Only the output is cut; the input keeps its full 700 frames. A value of 700 or more changes
    // nothing.
    if (frames < kEncoderFrames) tokens = mx::slice(tokens, {0, 0, 0}, {1, frames, kEncoderLevels});
    return std::vector<mx::array>{tokens};
  };
  mx::export_function(mlxfn_path, fn, {mx::zeros({1, kEncoderFrames * kGenFrame, 2}, mx::float32)});
}

void save_states(const std::string& path, const std::vector<mx::array>& state, const Metadata& metadata,
                 const std::vector<int>& names) {
  NamedArrays arrays;
  for (size_t k = 0; k < state.size(); ++k) {
    // A non-empty `names` needs an entry for each array, or at() throws. Names should be distinct,
    // because insert keeps the first array of a repeated name.
    const int name = names.empty() ? static_cast<int>(k) : names.at(k);
    arrays.insert({"state_" + std::to_string(name), state[k]});
  }
  mx::save_safetensors(path, arrays, metadata);
}

NamedArrays pca_basic_arrays() {
  auto unit = [](int size, int at) {
    std::vector<float> v(static_cast<size_t>(size), 0.0f);
    v[static_cast<size_t>(at)] = 1.0f;
    return mx::array(v.begin(), {size}, mx::float32);
  };
  std::vector<float> ramp(768);
  for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = std::cos(0.05f * static_cast<float>(k)) * 3.0f;
  // There is no component_2, and component_1 differs from its neighbours in rank as well as
  // length, so a reader meets a gap and mixed shapes in one file.
  return {{"component_0", unit(768, 0)},
          {"component_1", mx::reshape(unit(800, 1), {1, 800})},
          {"component_3", unit(768, 3)},
          {"explained_variance", mx::array({0.5f, 0.25f, 0.125f})},
          {"Jazz", mx::array(ramp.begin(), {768}, mx::float32)},
          {"lofi", mx::ones({512}, mx::float32)},
          {"Silence", mx::zeros({768}, mx::float32)}};
}

}  // namespace tamboril::fixtures
