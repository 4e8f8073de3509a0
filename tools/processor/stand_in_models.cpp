/*
 * Builds small MLX functions that take and return their state as plain arrays, traces them on
 * example inputs and writes them out as function files. Each model has a step function that reads
 * its arguments by position, and a matching example-input builder that must push them in the same
 * order, because position is the only link between the two. State comes last in the arguments and
 * last in the results, in the same order, so a caller can feed one step's tail into the next. The
 * sine model and the encoder give outputs that can be worked out by hand, while the decoder does
 * the work of a real network with random weights.
 */
#include "stand_in_models.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tamboril::fixtures {

namespace mx = mlx::core;

namespace {

// Samples per channel in one frame, 40 ms at the 48000 Hz used for the sine phase. Every exported
// audio shape is fixed to it.
constexpr int kFrame = 1920;

// (1,1) float32 from cell `cell` of row 0 of a (B,1,C) conditioning.
mx::array cell_f32(const mx::array& cond, int cell) {
  return mx::reshape(mx::astype(mx::slice(cond, {0, 0, cell}, {1, 1, cell + 1}), mx::float32), {1, 1});
}

}  // namespace

// Walks the arguments with one running index, so an optional argument shifts all that follow. With
// the default parameters the forced tokens sit at index 7 and the state starts at 8; a DAD alpha
// moves both up by one, and the guided trace by three.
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
  // Whatever follows the forced tokens counts as state, so one argument too many or too few
  // earlier in the list shows up here as a wrong count.
  if (state.size() != static_cast<size_t>(params.num_states)) throw std::invalid_argument("sine: state count");

  // With the example conditioning, where each cell is 6, this gives 220 + 6 + 3 = 229 Hz. Only row
  // 0 is read, so the guided trace plays the same tone and its second row has no effect.
  const mx::array f =
      mx::add(mx::add(mx::array(220.0f), cell_f32(cond, 0)), mx::multiply(mx::array(0.5f), cell_f32(cond, 12)));
  // Becomes a factor of 1 or 0, which keeps the graph free of branches on values. Only level 0 is
  // looked at; forcing another level does not mute the tone.
  const mx::array not_forced =
      mx::astype(mx::equal(mx::reshape(mx::slice(forced, {0, 0}, {1, 1}), {1, 1}), mx::array(-1)), mx::float32);
  mx::array amp = mx::multiply(mx::multiply(mx::array(0.25f), mx::reshape(temperature, {1, 1})), not_forced);
  if (dad) amp = mx::multiply(amp, mx::reshape(*dad, {1, 1}));

  mx::array t = mx::reshape(mx::arange(0.0, static_cast<double>(kFrame), 1.0, mx::float32), {1, kFrame});
  // Adding the running sample count makes the phase continue across frames: the second frame
  // starts at t = 1920. Without state each frame starts again at 0.
  if (!state.empty()) t = mx::add(t, mx::reshape(mx::slice(state[0], {0, 0}, {1, 1}), {1, 1}));
  const mx::array phase = mx::multiply(mx::multiply(f, t), mx::array(static_cast<float>(2.0 * M_PI / 48000.0)));
  const mx::array left = mx::multiply(amp, mx::sin(phase));
  const mx::array right = mx::multiply(amp, mx::sin(mx::multiply(phase, mx::array(1.5f))));
  // Joining on axis 0 gives (2,1920) with the left channel first; the reshape then only adds the
  // batch axis.
  mx::array audio = mx::reshape(mx::concatenate({left, right}, 0), {1, 2, kFrame});
  // At temperature 1 the peak is 0.25 * 32767 = 8191.75, which rounds to 8192.
  if (params.int16_audio) audio = mx::astype(mx::round(mx::multiply(audio, mx::array(32767.0f))), mx::int16);

  std::vector<mx::array> out{audio};
  if (params.token_output) {
    // Needs at least 20 conditioning cells, or the reshape to eight fails. A cell of 6 comes out
    // as -1, and four zeros fill up the 12 levels.
    const mx::array cells = mx::reshape(mx::slice(cond, {0, 0, 12}, {1, 1, 20}), {1, 8});
    out.push_back(mx::concatenate({mx::subtract(cells, mx::array(7)), mx::zeros({1, 4}, mx::int32)}, 1));
  }
  for (size_t k = 0; k < state.size(); ++k) {
    const mx::array step = k == 0 ? mx::array(static_cast<float>(kFrame)) : mx::array(1.0f);
    // The cast keeps each state's type, and the scalar step broadcasts over a doubled state, so
    // every new state has the shape and type of the one it replaces.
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
        // Each match doubles the rows again, so an index must be listed once. Indices outside the
        // state are ignored.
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
  // The order of the pushes below must mirror the index walk in sine_model, including the three
  // extra scalars of the guided trace.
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
  // Forces single-row state whatever traces are asked for. With only batch 2 set,
  // sine_initial_state would already double the listed states, and the loop below would then make
  // four rows of them.
  SineParams b1 = params;
  b1.batch2 = false;
  b1.batch1 = true;
  std::vector<mx::array> state = sine_initial_state(b1);
  if (guided) {
    for (int idx : params.batch2_state_indices) {
      if (idx >= 0 && static_cast<size_t>(idx) < state.size())
        state[idx] = mx::concatenate({state[idx], state[idx]}, 0);
    }
  }
  in.insert(in.end(), state.begin(), state.end());
  mx::eval(in);
  return in;
}

void export_sine(const SineParams& params, const std::string& mlxfn_path) {
  // The callback runs once for each trace and holds its own copy of the parameters.
  auto exporter = mx::exporter(mlxfn_path, [params](const mx::Args& in) {
    // The batch of the conditioning tells the trace apart.
    return sine_model(params, in.at(0).shape(0) == 2, in);
  });
  // Each call adds a trace to the same file. The two differ in argument shapes and count, which is
  // how a caller's arguments select one.
  if (params.batch1) exporter(sine_example_inputs(params, false));
  if (params.batch2) exporter(sine_example_inputs(params, true));
  exporter.close();
}

void export_rms_encoder(const std::string& mlxfn_path, bool streaming) {
  auto fn = [streaming](const mx::Args& in) {
    const mx::array& frame = in.at(0);  // (1,1920,2)
    const mx::array mag = mx::abs(frame);
    // Maps a peak to a token from 0 to 1023; the clip keeps louder input at 1023. A left peak of
    // 0.5 and a right peak of 0.25 give 512, 256 and then ten times 512.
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
  // These arguments fix the input shapes the exported function accepts, and their number must
  // agree with the streaming flag.
  std::vector<mx::array> args{mx::zeros({1, kFrame, 2}, mx::float32)};
  if (streaming) args.push_back(mx::zeros({1, 1}, mx::float32));
  mx::export_function(mlxfn_path, fn, args);
}

namespace {

constexpr int kDecoderVocabulary = 2048;  // embedding rows; cells are taken modulo
constexpr int kLevels = 12;
constexpr int kCodes = 1024;

mx::array rms_norm(const mx::array& x) {
  // Divides each row by its root mean square. The small constant keeps a row of zeros at zero
  // instead of dividing by zero.
  return mx::multiply(x, mx::rsqrt(mx::add(mx::mean(mx::square(x), -1, true), mx::array(1e-5f))));
}

// Random weights of the given shape, scaled for unit-variance activations.
mx::array weights(const mx::Shape& shape, int fan_in, const mx::array& key) {
  return mx::random::normal(shape, 0.0f, static_cast<float>(1.0 / std::sqrt(static_cast<double>(fan_in))), key);
}

// Weights are stored as a linear layer of the array framework stores them,
// (outputs, inputs), and applied transposed: the layout and the matrix
// products a trained model exported from its layers brings.
struct DecoderWeights {
  // An array has no default constructor, so the scalars only hold the place until
  // make_decoder_weights assigns the real tables.
  mx::array embed = mx::array(0.0f);
  std::vector<mx::array> qkv, out, up, down;  // per block
  mx::array token_head = mx::array(0.0f);
  mx::array audio_head = mx::array(0.0f);
};

DecoderWeights make_decoder_weights(const DecoderParams& p) {
  const int d = p.width;
  uint64_t seed = 20240607;
  // Gives each table a key of its own. The order of the calls decides which key a table gets, so
  // inserting one changes the weights of all tables after it.
  auto sub = [&]() { return mx::random::key(++seed); };
  DecoderWeights w;
  // A fan-in of 1 gives unit-variance entries, since a lookup sums over no inputs; decoder_step
  // scales the sum over cells itself.
  w.embed = weights({kDecoderVocabulary, d}, 1, sub());
  for (int l = 0; l < p.depth; ++l) {
    w.qkv.push_back(weights({3 * d, d}, d, sub()));
    w.out.push_back(weights({d, d}, d, sub()));
    w.up.push_back(weights({4 * d, d}, d, sub()));
    w.down.push_back(weights({d, 4 * d}, 4 * d, sub()));
  }
  w.token_head = weights({kLevels * kCodes, d}, d, sub());
  w.audio_head = weights({2 * kFrame, d}, d, sub());
  std::vector<mx::array> all{w.embed, w.token_head, w.audio_head};
  for (int l = 0; l < p.depth; ++l) {
    all.insert(all.end(), {w.qkv[l], w.out[l], w.up[l], w.down[l]});
  }
  // MLX arrays are lazy. Evaluating them here makes the export store finished weights as constants
  // rather than the random generation that would produce them.
  mx::eval(all);
  return w;
}

// x @ w^T, as a linear layer without bias.
mx::array linear(const mx::array& x, const mx::array& w) { return mx::matmul(x, mx::transpose(w)); }

std::vector<mx::array> decoder_step(const DecoderParams& p, const DecoderWeights& w, const std::vector<mx::array>& in) {
  const int d = p.width;
  const int t = p.context;
  const int rows = decoder_rows(p);
  size_t i = 0;
  const mx::array& cond = in.at(i++);
  const mx::array& temperature = in.at(i++);
  i++;  // top_k: the arg-max needs none
  std::vector<mx::array> scales(in.begin() + static_cast<std::ptrdiff_t>(i),
                                in.begin() + static_cast<std::ptrdiff_t>(i + static_cast<size_t>(p.num_scales)));
  i += static_cast<size_t>(p.num_scales);
  std::vector<mx::array> batch{cond};
  for (int k = 0; k < p.num_negatives; ++k) batch.push_back(in.at(i++));
  const mx::array& forced = in.at(i++);
  const size_t caches = i;  // keys and values (rows, context, width) of each block in turn
  // With the default parameters the caches take indices 8 to 19 and the counter is at 20. A count
  // of 105 with a context of 100 writes slot 5.
  const mx::array& counter = in.at(caches + 2 * static_cast<size_t>(p.depth));
  // This frame's slot in every cache: the frame counter modulo the context.
  const mx::array slot =
      mx::reshape(mx::astype(mx::remainder(counter, mx::array(static_cast<float>(t))), mx::int32), {1});

  // The conditional row and every negative row go through the whole network
  // as rows of one batch, each with a cache of its own: the sum of each
  // row's cell embeddings.
  const mx::array ids =
      mx::remainder(mx::reshape(mx::concatenate(batch, 0), {rows, p.cond_size}), mx::array(kDecoderVocabulary));
  // The lookup gives (rows, cells, width) and the sum removes the cell axis. Dividing by the
  // square root of the cell count keeps the sum of independent embeddings near unit variance. A
  // cell of -1 wraps to embedding row 2047.
  mx::array x = mx::multiply(mx::sum(mx::take(w.embed, ids, 0), 1),
                             mx::array(static_cast<float>(1.0 / std::sqrt(static_cast<double>(p.cond_size)))));
  std::vector<mx::array> new_caches;
  const mx::array scale = mx::array(static_cast<float>(1.0 / std::sqrt(static_cast<double>(d))));
  for (int l = 0; l < p.depth; ++l) {
    const mx::array qkv = linear(rms_norm(x), w.qkv[l]);  // (rows, 3d)
    const mx::array q = mx::reshape(mx::slice(qkv, {0, 0}, {rows, d}), {rows, 1, d});
    const mx::array k = mx::reshape(mx::slice(qkv, {0, d}, {rows, 2 * d}), {rows, 1, d});
    const mx::array v = mx::reshape(mx::slice(qkv, {0, 2 * d}, {rows, 3 * d}), {rows, 1, d});
    // This frame replaces the oldest in its slot; attention needs no order.
    const mx::array layer_keys = mx::slice_update(in.at(caches + 2 * static_cast<size_t>(l)), k, slot, {1});
    const mx::array layer_values = mx::slice_update(in.at(caches + 2 * static_cast<size_t>(l) + 1), v, slot, {1});
    // The caches were updated first, so a frame also attends to itself. There is no mask: slots
    // not yet written hold zero keys, score 0, still take a share of the softmax and contribute
    // zero values.
    const mx::array attention =
        mx::softmax(mx::multiply(mx::matmul(q, mx::transpose(layer_keys, {0, 2, 1})), scale), -1);  // (rows, 1, t)
    x = mx::add(x, linear(mx::reshape(mx::matmul(attention, layer_values), {rows, d}), w.out[l]));
    const mx::array h = linear(rms_norm(x), w.up[l]);
    const mx::array gelu =
        mx::multiply(h, mx::sigmoid(mx::multiply(h, mx::array(1.702f))));  // sigmoid approximation of GELU
    x = mx::add(x, linear(gelu, w.down[l]));
    // Keys before values, block by block, as the caches are read from the arguments.
    new_caches.push_back(layer_keys);
    new_caches.push_back(layer_values);
  }
  const mx::array h = rms_norm(x);
  const mx::array logits = linear(h, w.token_head);  // (rows, 12 x 1024)
  // Guidance: each scale pushes the conditional logits away from those of
  // its negative row.
  const mx::array conditional = mx::slice(logits, {0, 0}, {1, kLevels * kCodes});
  mx::array guided = conditional;
  // Row 0 is conditional, so scale k pairs with row k + 1. A scale or negative without a partner
  // is left out. With a conditional logit of 2, a negative of 0.5 and a scale of 1, the term adds
  // 1.5; a scale of 0 adds nothing.
  for (int k = 0; k < std::min(p.num_scales, p.num_negatives); ++k) {
    const mx::array negative = mx::slice(logits, {k + 1, 0}, {k + 2, kLevels * kCodes});
    guided = mx::add(
        guided, mx::multiply(mx::reshape(scales[static_cast<size_t>(k)], {1, 1}), mx::subtract(conditional, negative)));
  }
  // The floor avoids division by zero. Dividing all logits by one positive number does not move
  // the arg-max, so temperature costs its share of work without steering the tokens.
  guided = mx::divide(mx::reshape(guided, {kLevels, kCodes}),
                      mx::maximum(mx::reshape(temperature, {1, 1}), mx::array(1e-3f)));
  const mx::array sampled = mx::reshape(mx::astype(mx::argmax(guided, -1), mx::int32), {1, kLevels});
  // Decided level by level: a forced value of 0 or more wins, and -1 takes the arg-max. The audio
  // below does not depend on the chosen tokens.
  const mx::array tokens = mx::where(mx::greater_equal(forced, mx::array(0)), forced, sampled);
  const mx::array audio = mx::reshape(
      mx::multiply(mx::tanh(linear(mx::slice(h, {0, 0}, {1, d}), w.audio_head)), mx::array(0.1f)), {1, 2, kFrame});
  std::vector<mx::array> out{audio, tokens};
  out.insert(out.end(), new_caches.begin(), new_caches.end());
  // The counter grows without wrapping; the modulo is taken where it is read.
  out.push_back(mx::add(counter, mx::array(1.0f)));
  return out;
}

}  // namespace

int decoder_rows(const DecoderParams& p) { return 1 + p.num_negatives; }

long long decoder_parameter_count(const DecoderParams& p) {
  const long long d = p.width;
  // Each block holds 3 + 1 + 4 + 4 = 12 squares of the width. The defaults give 18874368 in the
  // blocks and 9306112 in the tables, 28180480 in all. Must follow any change to the shapes in
  // make_decoder_weights.
  return 12LL * p.depth * d * d + d * (kDecoderVocabulary + kLevels * kCodes + 2LL * kFrame);
}

std::vector<mx::array> decoder_initial_state(const DecoderParams& p) {
  // All entries start as copies of one zero array; decoder_step builds new arrays instead of
  // writing into them, so the caches stay independent.
  std::vector<mx::array> state(2 * static_cast<size_t>(p.depth),
                               mx::zeros({decoder_rows(p), p.context, p.width}, mx::float32));
  state.push_back(mx::zeros({1, 1}, mx::float32));
  return state;
}

std::vector<mx::array> decoder_example_inputs(const DecoderParams& p) {
  std::vector<mx::array> in;
  in.push_back(mx::full({1, 1, p.cond_size}, 6, mx::int32));
  in.push_back(mx::ones({1}, mx::float32));
  in.push_back(mx::full({1}, 30, mx::int32));
  for (int k = 0; k < p.num_scales; ++k) in.push_back(mx::ones({1}, mx::float32));
  for (int k = 0; k < p.num_negatives; ++k) in.push_back(mx::full({1, 1, p.cond_size}, 6, mx::int32));
  // -1 on every level means nothing is forced.
  in.push_back(mx::full({1, kLevels}, -1, mx::int32));
  const std::vector<mx::array> state = decoder_initial_state(p);
  in.insert(in.end(), state.begin(), state.end());
  mx::eval(in);
  return in;
}

void export_decoder(const DecoderParams& params, const std::string& mlxfn_path) {
  const DecoderWeights w = make_decoder_weights(params);
  // Capturing by reference is enough, because the function is traced before this call returns.
  mx::export_function(
      mlxfn_path, [&](const mx::Args& in) { return decoder_step(params, w, in); }, decoder_example_inputs(params));
}

void save_state(const std::string& path, const std::vector<mx::array>& state, const Metadata& metadata,
                const std::vector<int>& names) {
  std::unordered_map<std::string, mx::array> arrays;
  for (size_t k = 0; k < state.size(); ++k) {
    // Without names the position is the number; names {0, 2} give state_0 and state_2. A list
    // shorter than the state throws, and a repeated name keeps only the first array, as insert
    // does not overwrite.
    const int name = names.empty() ? static_cast<int>(k) : names.at(k);
    arrays.insert({"state_" + std::to_string(name), state[k]});
  }
  mx::save_safetensors(path, arrays, metadata);
}

}  // namespace tamboril::fixtures
