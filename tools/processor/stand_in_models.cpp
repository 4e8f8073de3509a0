#include "stand_in_models.h"

#include <cmath>
#include <stdexcept>

namespace tamboril::fixtures {

namespace mx = mlx::core;

namespace {

constexpr int kFrame = 1920;

// (1,1) float32 from cell `cell` of row 0 of a (B,1,C) conditioning.
mx::array cell_f32(const mx::array& cond, int cell) {
  return mx::reshape(mx::astype(mx::slice(cond, {0, 0, cell}, {1, 1, cell + 1}), mx::float32), {1, 1});
}

}  // namespace

std::vector<mx::array> sine_model(const SineParams& params, bool guided, const std::vector<mx::array>& in) {
  size_t i = 0;
  const mx::array& cond = in.at(i++);
  const mx::array& temperature = in.at(i++);
  i++;  // top_k
  std::optional<mx::array> dad;
  if (params.has_dad_alpha) dad = in.at(i++);
  i += params.num_scales + params.num_negatives;
  if (guided) i += 3;  // coarse, fine, cutoff
  const mx::array& forced = in.at(i++);
  std::vector<mx::array> state(in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
  if (state.size() != static_cast<size_t>(params.num_states)) throw std::invalid_argument("sine: state count");

  const mx::array f = mx::add(mx::add(mx::array(220.0f), cell_f32(cond, 0)),
                              mx::multiply(mx::array(0.5f), cell_f32(cond, 12)));
  const mx::array not_forced =
      mx::astype(mx::equal(mx::reshape(mx::slice(forced, {0, 0}, {1, 1}), {1, 1}), mx::array(-1)), mx::float32);
  mx::array amp = mx::multiply(mx::multiply(mx::array(0.25f), mx::reshape(temperature, {1, 1})), not_forced);
  if (dad) amp = mx::multiply(amp, mx::reshape(*dad, {1, 1}));

  mx::array t = mx::reshape(mx::arange(0.0, static_cast<double>(kFrame), 1.0, mx::float32), {1, kFrame});
  if (!state.empty()) t = mx::add(t, mx::reshape(mx::slice(state[0], {0, 0}, {1, 1}), {1, 1}));
  const mx::array phase = mx::multiply(mx::multiply(f, t), mx::array(static_cast<float>(2.0 * M_PI / 48000.0)));
  const mx::array left = mx::multiply(amp, mx::sin(phase));
  const mx::array right = mx::multiply(amp, mx::sin(mx::multiply(phase, mx::array(1.5f))));
  mx::array audio = mx::reshape(mx::concatenate({left, right}, 0), {1, 2, kFrame});
  if (params.int16_audio) audio = mx::astype(mx::round(mx::multiply(audio, mx::array(32767.0f))), mx::int16);

  std::vector<mx::array> out{audio};
  if (params.token_output) {
    const mx::array cells = mx::reshape(mx::slice(cond, {0, 0, 12}, {1, 1, 20}), {1, 8});
    out.push_back(mx::concatenate({mx::subtract(cells, mx::array(7)), mx::zeros({1, 4}, mx::int32)}, 1));
  }
  for (size_t k = 0; k < state.size(); ++k) {
    const mx::array step = k == 0 ? mx::array(static_cast<float>(kFrame)) : mx::array(1.0f);
    out.push_back(mx::astype(mx::add(state[k], step), state[k].dtype()));
  }
  return out;
}

std::vector<mx::array> sine_initial_state(const SineParams& params) {
  // Stored at batch 1, unless the file only serves batch 2.
  const bool b2_only = params.batch2 && !params.batch1;
  std::vector<mx::array> state;
  for (int k = 0; k < params.num_states; ++k) {
    mx::array s = k == 0 ? mx::zeros({1, 1}, mx::float32) : mx::zeros({1, 4}, mx::float32);
    if (b2_only) {
      for (int idx : params.batch2_state_indices) {
        if (idx == k) s = mx::concatenate({s, s}, 0);
      }
    }
    state.push_back(s);
  }
  return state;
}

std::vector<mx::array> sine_example_inputs(const SineParams& params, bool guided) {
  const int b = guided ? 2 : 1;
  const int c = params.cond_size;
  std::vector<mx::array> in;
  in.push_back(mx::full({b, 1, c}, 6, mx::int32));
  in.push_back(mx::ones({1}, mx::float32));
  in.push_back(mx::full({1}, 30, mx::int32));
  if (params.has_dad_alpha) in.push_back(mx::ones({1}, mx::float32));
  for (int k = 0; k < params.num_scales; ++k) in.push_back(mx::ones({b}, mx::float32));
  for (int k = 0; k < params.num_negatives; ++k) in.push_back(mx::full({1, 1, c}, 6, mx::int32));
  if (guided) {
    for (int k = 0; k < 3; ++k) in.push_back(mx::zeros({1}, mx::float32));
  }
  in.push_back(mx::full({1, 12}, -1, mx::int32));
  SineParams b1 = params;
  b1.batch2 = false;
  b1.batch1 = true;
  std::vector<mx::array> state = sine_initial_state(b1);
  if (guided) {
    for (int idx : params.batch2_state_indices) {
      if (idx >= 0 && static_cast<size_t>(idx) < state.size()) state[idx] = mx::concatenate({state[idx], state[idx]}, 0);
    }
  }
  in.insert(in.end(), state.begin(), state.end());
  mx::eval(in);
  return in;
}

void export_sine(const SineParams& params, const std::string& mlxfn_path) {
  auto exporter = mx::exporter(mlxfn_path, [params](const mx::Args& in) {
    // The batch of the conditioning tells the trace apart.
    return sine_model(params, in.at(0).shape(0) == 2, in);
  });
  if (params.batch1) exporter(sine_example_inputs(params, false));
  if (params.batch2) exporter(sine_example_inputs(params, true));
  exporter.close();
}

void export_rms_encoder(const std::string& mlxfn_path, bool streaming) {
  auto fn = [streaming](const mx::Args& in) {
    const mx::array& frame = in.at(0);  // (1,1920,2)
    const mx::array mag = mx::abs(frame);
    auto code = [](const mx::array& peak) {
      return mx::astype(mx::round(mx::multiply(mx::clip(peak, mx::array(0.0f), mx::array(1.0f)), mx::array(1023.0f))),
                        mx::int32);
    };
    const mx::array peak_l = mx::reshape(mx::max(mx::slice(mag, {0, 0, 0}, {1, kFrame, 1})), {1, 1});
    const mx::array peak_r = mx::reshape(mx::max(mx::slice(mag, {0, 0, 1}, {1, kFrame, 2})), {1, 1});
    const mx::array peak_all = mx::reshape(mx::max(mag), {1, 1});
    const mx::array tokens =
        mx::concatenate({code(peak_l), code(peak_r), mx::broadcast_to(code(peak_all), {1, 10})}, 1);
    std::vector<mx::array> out{tokens};
    if (streaming) out.push_back(mx::add(in.at(1), mx::array(1.0f)));
    return out;
  };
  std::vector<mx::array> args{mx::zeros({1, kFrame, 2}, mx::float32)};
  if (streaming) args.push_back(mx::zeros({1, 1}, mx::float32));
  mx::export_function(mlxfn_path, fn, args);
}

void save_state(const std::string& path, const std::vector<mx::array>& state, const Metadata& metadata,
                const std::vector<int>& names) {
  std::unordered_map<std::string, mx::array> arrays;
  for (size_t k = 0; k < state.size(); ++k) {
    const int name = names.empty() ? static_cast<int>(k) : names.at(k);
    arrays.insert({"state_" + std::to_string(name), state[k]});
  }
  mx::save_safetensors(path, arrays, metadata);
}

}  // namespace tamboril::fixtures
