/*
 * Assembles small TFLite models with computable outputs and writes them, or raw floats, to files.
 * Each make_ function follows the same path: declare tensors, add the operators that link them by
 * tensor index, set the graph's inputs and outputs, and return the finished bytes. Weights come
 * from closed formulas, except for the quantizer's, which come from seeded codebooks that can also
 * be saved separately for comparison. write_style_models puts the set together under fixed file
 * names. Options of the quantizer and text encoder yield variants with altered tensors, operators
 * or input order.
 */
#include "style/style_fixtures.h"

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include "style/tflite_builder.h"

namespace tamboril::fixtures {

namespace {

using Opts = TfliteBuilder;

// Row-wise squared norms of -W/2, accumulated in double and rounded once.
std::vector<float> squared_norms(const float* codebook, int rows, int cols) {
  std::vector<float> out(static_cast<size_t>(rows));
  for (int j = 0; j < rows; ++j) {
    double s = 0.0;
    for (int k = 0; k < cols; ++k) {
      // Widening to double before the multiplication keeps the squares and their sum from being
      // rounded to float at each step.
      const double c = codebook[static_cast<size_t>(j) * cols + k];
      s += c * c;
    }
    out[static_cast<size_t>(j)] = static_cast<float>(s);
  }
  return out;
}

}  // namespace

// Fills the levels in order from one generator, so a smaller `levels` with the same seed gives a
// prefix of the larger set. The standard fixes the output of mt19937 but not of
// normal_distribution, so the values may differ between standard libraries; compare only codebooks
// and models made by the same build.
std::vector<float> make_codebooks(uint32_t seed, int levels) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const size_t per_level = static_cast<size_t>(kRvqCodes) * kEmbeddingSize;
  std::vector<float> books(per_level * static_cast<size_t>(levels));
  for (int level = 0; level < levels; ++level) {
    // Dividing by the square root of the width makes the expected codeword length about 0.6 x
    // 0.75^level: 0.6, 0.45, 0.34 and so on. Later levels are finer, as suits the shrinking
    // residuals they quantize.
    const float scale =
        0.6f * std::pow(0.75f, static_cast<float>(level)) / std::sqrt(static_cast<float>(kEmbeddingSize));
    float* dst = books.data() + per_level * static_cast<size_t>(level);
    for (size_t i = 0; i < per_level; ++i) dst[i] = normal(gen) * scale;
  }
  return books;
}

// Residual quantization with a fully connected layer as the distance. For residual r and codeword
// c, |r - c|^2 = |r|^2 - 2 r.c + |c|^2, and |r|^2 is the same for each code, so weights -2c and
// bias |c|^2 are enough to rank the codes. With c = (1, 2) and r = (1, 1) the layer gives -2 - 4 +
// 5 = -1, which is the true distance 1 less |r|^2 = 2.
std::vector<uint8_t> make_quantizer(const QuantizerOptions& o) {
  TfliteBuilder b;
  b.set_dynamic_batch(o.batch == Batch::Dynamic);
  const std::vector<float> books = make_codebooks(o.seed, o.levels);
  const size_t per_level = static_cast<size_t>(kRvqCodes) * kEmbeddingSize;

  const int input = b.add_tensor({1, kEmbeddingSize}, DType::Float32, "embedding");
  const int axis = b.add_const_i32({1}, "argmin_axis", {1});
  const int half = b.add_const_f32({1}, "minus_half", {-0.5f});
  uint32_t fc_code = 0;
  // The operator code is registered once, before the loop, and shared by the fully connected
  // operators of all levels.
  if (o.deprecated_only_fc) fc_code = b.add_opcode(Op::FullyConnected, true);

  int residual = input;
  std::vector<int32_t> codes;
  for (int level = 0; level < o.levels; ++level) {
    const float* book = books.data() + per_level * static_cast<size_t>(level);
    std::vector<float> weights(per_level);
    for (size_t i = 0; i < per_level; ++i) weights[i] = -2.0f * book[i];
    std::vector<float> bias = squared_norms(book, kRvqCodes, kEmbeddingSize);
    // Only the bias changes, so entry 7 no longer equals the squared norm of its half-weights. At
    // level 3 that norm is about 0.064, and the shift about 0.00003.
    if (level == o.bad_bias_level) bias[7] *= 1.0005f;
    // The bias tensor takes its shape from this vector, so it is consistent in itself with 1023
    // values but does not match the 1024 weight rows.
    if (level == o.short_bias_level) bias.pop_back();

    const std::string tag = "level" + std::to_string(level);
    int w = 0;
    if (level == o.wrong_shape_level) {
      // One column short and all zeros; the element count still agrees with the declared shape.
      std::vector<float> narrow(static_cast<size_t>(kRvqCodes) * (kEmbeddingSize - 1));
      w = b.add_const_f32({kRvqCodes, kEmbeddingSize - 1}, tag + "/weights", narrow);
    } else if (level == o.wrong_type_level) {
      // The float bytes are stored unchanged under an Int32 label. Both types take four bytes, so
      // the byte size still fits the shape.
      w = b.add_const({kRvqCodes, kEmbeddingSize}, DType::Int32, tag + "/weights", weights.data(),
                      weights.size() * sizeof(float));
    } else {
      w = b.add_const_f32({kRvqCodes, kEmbeddingSize}, tag + "/weights", weights);
    }
    const int bias_t = b.add_const_f32({static_cast<int32_t>(bias.size())}, tag + "/bias", bias);
    const int dist = b.add_tensor({1, kRvqCodes}, DType::Float32, tag + "/distance");
    if (o.deprecated_only_fc) {
      b.add_op_with_opcode_index(fc_code, {residual, w, bias_t}, {dist});
    } else {
      b.add_op(Op::FullyConnected, {residual, w, bias_t}, {dist}, Opts::options_tag(Op::FullyConnected),
               Opts::fc_options());
    }
    // Without the operators below, the residual does not advance: each level's distance layer
    // reads the model input, and no codes are collected.
    if (!o.runnable) continue;

    const int code = b.add_tensor({1}, DType::Int32, tag + "/code");
    b.add_op(Op::ArgMin, {dist, axis}, {code}, Opts::options_tag(Op::ArgMin), Opts::argmin_options(DType::Int32));
    const int gathered = b.add_tensor({1, kEmbeddingSize}, DType::Float32, tag + "/gathered");
    // Axis 0 picks the weight row of the chosen code. The index tensor has shape {1}, so the
    // result keeps a leading dimension of 1, as the residual has.
    b.add_op(Op::Gather, {w, code}, {gathered}, Opts::options_tag(Op::Gather), Opts::gather_options(0));
    const int codeword = b.add_tensor({1, kEmbeddingSize}, DType::Float32, tag + "/codeword");
    // The rows hold -2c, so -0.5 brings back c. Both factors are powers of two, so ordinary float
    // values return to the codebook entry without rounding error.
    b.add_op(Op::Mul, {gathered, half}, {codeword}, Opts::options_tag(Op::Mul), Opts::arithmetic_options());
    const int next = b.add_tensor({1, kEmbeddingSize}, DType::Float32, tag + "/residual");
    b.add_op(Op::Sub, {residual, codeword}, {next}, Opts::options_tag(Op::Sub), Opts::arithmetic_options());
    // The next level quantizes what this one left over, so the levels must be built in order.
    residual = next;
    codes.push_back(code);
  }

  int output = -1;
  if (o.runnable && !codes.empty()) {
    output = b.add_tensor({static_cast<int32_t>(codes.size())}, DType::Int32, "tokens");
    b.add_op(Op::Concatenation, codes, {output}, Opts::options_tag(Op::Concatenation), Opts::concat_options(0));
  } else {
    // No codes were collected, so the residual is still the input tensor, and the model names its
    // input as its output.
    output = residual;
  }
  if (o.bad_opcode_index) {
    const int extra = b.add_tensor({1, kEmbeddingSize}, DType::Float32, "extra");
    // The operator refers to entry 1000 of the operator code table, which nothing here registers.
    // Its result is not a model output.
    b.add_op_with_opcode_index(1000, {input}, {extra});
  }
  b.set_inputs({input});
  b.set_outputs({output});
  return b.finish();
}

// The embedding shows what the model was fed: cells 0 to kTextLength - 1 repeat the ids as floats,
// the next kTextLength cells repeat the mask, and the rest are 1. A test can thus tell from the
// output whether ids and mask reached the right inputs. This needs 2 x kTextLength to fit in
// kEmbeddingSize.
std::vector<uint8_t> make_text_encoder(TextEncoderVariant variant, Batch batch) {
  TfliteBuilder b;
  b.set_dynamic_batch(batch == Batch::Dynamic);
  const int ids = b.add_tensor({1, kTextLength}, DType::Int32, "input_ids");
  const int mask = b.add_tensor({1, kTextLength}, DType::Float32, "attention_mask");
  const int ids_f = b.add_tensor({1, kTextLength}, DType::Float32, "ids_float");
  b.add_op(Op::Cast, {ids}, {ids_f}, Opts::options_tag(Op::Cast), Opts::cast_options(DType::Int32, DType::Float32));

  std::vector<float> w1(static_cast<size_t>(kEmbeddingSize) * kTextLength, 0.0f);
  std::vector<float> w2(w1.size(), 0.0f);
  std::vector<float> b1(kEmbeddingSize, 0.0f), b2(kEmbeddingSize, 0.0f);
  for (int k = 0; k < kTextLength; ++k) {
    // Weights are row-major with one row per output cell, so this copies id k to cell k, and the
    // next line copies mask value k to cell kTextLength + k.
    w1[static_cast<size_t>(k) * kTextLength + k] = 1.0f;
    w2[static_cast<size_t>(kTextLength + k) * kTextLength + k] = 1.0f;
  }
  // Only the first bias holds the ones; setting them in both would make the sum 2.
  for (int k = 2 * kTextLength; k < kEmbeddingSize; ++k) b1[static_cast<size_t>(k)] = 1.0f;
  const int w1_t = b.add_const_f32({kEmbeddingSize, kTextLength}, "ids_weights", w1);
  const int b1_t = b.add_const_f32({kEmbeddingSize}, "ids_bias", b1);
  const int w2_t = b.add_const_f32({kEmbeddingSize, kTextLength}, "mask_weights", w2);
  const int b2_t = b.add_const_f32({kEmbeddingSize}, "mask_bias", b2);
  const int part1 = b.add_tensor({1, kEmbeddingSize}, DType::Float32, "ids_part");
  const int part2 = b.add_tensor({1, kEmbeddingSize}, DType::Float32, "mask_part");
  b.add_op(Op::FullyConnected, {ids_f, w1_t, b1_t}, {part1}, Opts::options_tag(Op::FullyConnected), Opts::fc_options());
  b.add_op(Op::FullyConnected, {mask, w2_t, b2_t}, {part2}, Opts::options_tag(Op::FullyConnected), Opts::fc_options());
  const int out = b.add_tensor({1, kEmbeddingSize}, DType::Float32, "embedding");
  b.add_op(Op::Add, {part1, part2}, {out}, Opts::options_tag(Op::Add), Opts::arithmetic_options());

  if (variant == TextEncoderVariant::ExtraInput) {
    // Consumed (times zero) so the runtime keeps it, without changing the output.
    const int extra = b.add_tensor({1, kTextLength}, DType::Int32, "token_type_ids");
    const int extra_f = b.add_tensor({1, kTextLength}, DType::Float32, "token_type_float");
    b.add_op(Op::Cast, {extra}, {extra_f}, Opts::options_tag(Op::Cast),
             Opts::cast_options(DType::Int32, DType::Float32));
    const int zero = b.add_const_f32({1}, "zero", {0.0f});
    const int zeroed = b.add_tensor({1, kTextLength}, DType::Float32, "token_type_zeroed");
    b.add_op(Op::Mul, {extra_f, zero}, {zeroed}, Opts::options_tag(Op::Mul), Opts::arithmetic_options());
    const int mask_sum = b.add_tensor({1, kTextLength}, DType::Float32, "mask_plus_zero");
    b.add_op(Op::Add, {mask, zeroed}, {mask_sum}, Opts::options_tag(Op::Add), Opts::arithmetic_options());
    const int part2b = b.add_tensor({1, kEmbeddingSize}, DType::Float32, "mask_part2");
    // Shares the weight and bias tensors of the plain path. Only out2 becomes an output, while
    // part2 and out stay in the graph unused by it.
    b.add_op(Op::FullyConnected, {mask_sum, w2_t, b2_t}, {part2b}, Opts::options_tag(Op::FullyConnected),
             Opts::fc_options());
    const int out2 = b.add_tensor({1, kEmbeddingSize}, DType::Float32, "embedding2");
    b.add_op(Op::Add, {part1, part2b}, {out2}, Opts::options_tag(Op::Add), Opts::arithmetic_options());
    // The extra input comes first and the ids last, so a caller that takes inputs by position
    // would feed the wrong tensors; names identify them.
    b.set_inputs({extra, mask, ids});
    b.set_outputs({out2});
    return b.finish();
  }
  if (variant == TextEncoderVariant::ReversedInputs) {
    b.set_inputs({mask, ids});
  } else {
    b.set_inputs({ids, mask});
  }
  b.set_outputs({out});
  if (variant == TextEncoderVariant::SignatureReordered) {
    // The subgraph order stays ids, mask; only the signature lists the mask first. Each name still
    // maps to its own tensor.
    b.add_signature("serving_default", {{"attention_mask", mask}, {"input_ids", ids}}, {{"embedding", out}});
  }
  return b.finish();
}

// With two inputs the output is embedding plus noise, so zero noise returns the embedding
// unchanged. With fewer, a constant 1 of shape {1} takes the place of the noise and is broadcast:
// 0.5 becomes 1.5.
std::vector<uint8_t> make_mapper(int inputs, int size, Batch batch) {
  TfliteBuilder b;
  b.set_dynamic_batch(batch == Batch::Dynamic);
  const int emb = b.add_tensor({1, size}, DType::Float32, "embedding");
  const int noise =
      inputs >= 2 ? b.add_tensor({1, size}, DType::Float32, "noise") : b.add_const_f32({1}, "one", {1.0f});
  const int out = b.add_tensor({1, size}, DType::Float32, "mapped");
  b.add_op(Op::Add, {emb, noise}, {out}, Opts::options_tag(Op::Add), Opts::arithmetic_options());
  if (inputs >= 2) {
    b.set_inputs({emb, noise});
  } else {
    b.set_inputs({emb});
  }
  b.set_outputs({out});
  return b.finish();
}

// Same layout as make_text_encoder for free sizes: ids, then mask, then ones, cut at out_size.
// Length 2 and out_size 6 give two ids, two mask values and two ones. Length 4 and out_size 6 give
// four ids and the first two mask values, with no ones.
std::vector<uint8_t> make_sized_text_encoder(int length, int out_size) {
  TfliteBuilder b;
  const int ids = b.add_tensor({1, length}, DType::Int32, "input_ids");
  const int mask = b.add_tensor({1, length}, DType::Float32, "attention_mask");
  const int ids_f = b.add_tensor({1, length}, DType::Float32, "ids_float");
  b.add_op(Op::Cast, {ids}, {ids_f}, Opts::options_tag(Op::Cast), Opts::cast_options(DType::Int32, DType::Float32));
  const size_t cols = static_cast<size_t>(length);
  std::vector<float> w1(static_cast<size_t>(out_size) * cols, 0.0f), w2(w1.size(), 0.0f);
  // Starts with ones throughout; the loop clears the bias of each cell that receives an id or a
  // mask value, so the ones remain just in the unused tail.
  std::vector<float> bias(static_cast<size_t>(out_size), 1.0f);
  for (int k = 0; k < length; ++k) {
    if (k < out_size) {
      w1[static_cast<size_t>(k) * cols + static_cast<size_t>(k)] = 1.0f;
      bias[static_cast<size_t>(k)] = 0.0f;
    }
    if (length + k < out_size) {
      w2[static_cast<size_t>(length + k) * cols + static_cast<size_t>(k)] = 1.0f;
      bias[static_cast<size_t>(length + k)] = 0.0f;
    }
  }
  const int w1_t = b.add_const_f32({out_size, length}, "ids_weights", w1);
  const int w2_t = b.add_const_f32({out_size, length}, "mask_weights", w2);
  const int b1_t = b.add_const_f32({out_size}, "ids_bias", bias);
  const int b2_t = b.add_const_f32({out_size}, "mask_bias", std::vector<float>(static_cast<size_t>(out_size), 0.0f));
  const int part1 = b.add_tensor({1, out_size}, DType::Float32, "ids_part");
  const int part2 = b.add_tensor({1, out_size}, DType::Float32, "mask_part");
  b.add_op(Op::FullyConnected, {ids_f, w1_t, b1_t}, {part1}, Opts::options_tag(Op::FullyConnected), Opts::fc_options());
  b.add_op(Op::FullyConnected, {mask, w2_t, b2_t}, {part2}, Opts::options_tag(Op::FullyConnected), Opts::fc_options());
  const int out = b.add_tensor({1, out_size}, DType::Float32, "embedding");
  b.add_op(Op::Add, {part1, part2}, {out}, Opts::options_tag(Op::Add), Opts::arithmetic_options());
  b.set_inputs({ids, mask});
  b.set_outputs({out});
  return b.finish();
}

std::vector<uint8_t> make_mapper_with_output(int out_size) {
  TfliteBuilder b;
  const int emb = b.add_tensor({1, kEmbeddingSize}, DType::Float32, "embedding");
  const int noise = b.add_tensor({1, kEmbeddingSize}, DType::Float32, "noise");
  const int sum = b.add_tensor({1, kEmbeddingSize}, DType::Float32, "sum");
  b.add_op(Op::Add, {emb, noise}, {sum}, Opts::options_tag(Op::Add), Opts::arithmetic_options());
  std::vector<float> w(static_cast<size_t>(out_size) * kEmbeddingSize, 0.0f);
  // An identity that stops at the smaller size. A short output holds the first out_size cells of
  // the sum; rows beyond kEmbeddingSize stay zero, so those cells are 0.
  for (int k = 0; k < out_size && k < kEmbeddingSize; ++k) {
    w[static_cast<size_t>(k) * kEmbeddingSize + static_cast<size_t>(k)] = 1.0f;
  }
  const int w_t = b.add_const_f32({out_size, kEmbeddingSize}, "select_weights", w);
  const int b_t = b.add_const_f32({out_size}, "select_bias", std::vector<float>(static_cast<size_t>(out_size), 0.0f));
  const int out = b.add_tensor({1, out_size}, DType::Float32, "mapped");
  b.add_op(Op::FullyConnected, {sum, w_t, b_t}, {out}, Opts::options_tag(Op::FullyConnected), Opts::fc_options());
  b.set_inputs({emb, noise});
  b.set_outputs({out});
  return b.finish();
}

// Cuts the window into 100 blocks of 1600 samples and applies the same 16 weight rows to each, so
// feature 16 b + r is row r on block b. Sample 3205 lies in block 2 and can affect only features
// 32 to 47. Sharing the weights keeps the matrix at 16 x 1600 rather than 1600 x 160000.
std::vector<uint8_t> make_audio_preprocessor(Batch batch) {
  // Both divisions must come out even, because the reshapes cannot change the number of values:
  // 100 x 1600 samples in, 100 x 16 features out.
  constexpr int kBlocks = kAudioWindow / kAudioFeatures;  // 100
  constexpr int kPerBlock = kAudioFeatures / kBlocks;     // 16
  TfliteBuilder b;
  b.set_dynamic_batch(batch == Batch::Dynamic);
  const int audio = b.add_tensor({1, kAudioWindow}, DType::Float32, "audio");
  const int blocks_shape = b.add_const_i32({2}, "blocks_shape", {kBlocks, kAudioFeatures});
  const int blocks = b.add_tensor({kBlocks, kAudioFeatures}, DType::Float32, "blocks");
  b.add_op(Op::Reshape, {audio, blocks_shape}, {blocks}, Opts::options_tag(Op::Reshape),
           Opts::reshape_options({kBlocks, kAudioFeatures}));
  std::vector<float> w(static_cast<size_t>(kPerBlock) * kAudioFeatures);
  for (int r = 0; r < kPerBlock; ++r) {
    for (int c = 0; c < kAudioFeatures; ++c) {
      // Row r has its own frequency, so the 16 features of a block differ. Column 0 is sin(0) = 0,
      // so the first sample of a block has no effect.
      w[static_cast<size_t>(r) * kAudioFeatures + c] =
          std::sin(0.37f * static_cast<float>(r + 1) * static_cast<float>(c)) / 40.0f;
    }
  }
  const int w_t = b.add_const_f32({kPerBlock, kAudioFeatures}, "features_weights", w);
  const int b_t =
      b.add_const_f32({kPerBlock}, "features_bias", std::vector<float>(static_cast<size_t>(kPerBlock), 0.0f));
  const int feats = b.add_tensor({kBlocks, kPerBlock}, DType::Float32, "block_features");
  b.add_op(Op::FullyConnected, {blocks, w_t, b_t}, {feats}, Opts::options_tag(Op::FullyConnected), Opts::fc_options());
  const int out_shape = b.add_const_i32({2}, "features_shape", {1, kAudioFeatures});
  const int out = b.add_tensor({1, kAudioFeatures}, DType::Float32, "features");
  b.add_op(Op::Reshape, {feats, out_shape}, {out}, Opts::options_tag(Op::Reshape),
           Opts::reshape_options({1, kAudioFeatures}));
  b.set_inputs({audio});
  b.set_outputs({out});
  return b.finish();
}

std::vector<uint8_t> make_music_encoder(int out_size, Batch batch) {
  TfliteBuilder b;
  b.set_dynamic_batch(batch == Batch::Dynamic);
  const int in = b.add_tensor({1, kAudioFeatures}, DType::Float32, "features");
  std::vector<float> w(static_cast<size_t>(out_size) * kAudioFeatures);
  for (size_t i = 0; i < w.size(); ++i) {
    // The remainder keeps the cosine's argument below 110. As 9973 is not a multiple of the 1600
    // columns, rows start at different points of the pattern: row 7 starts at 11200 - 9973 = 1227.
    w[i] = std::cos(0.011f * static_cast<float>(i % 9973)) / 50.0f;
  }
  const int w_t = b.add_const_f32({out_size, kAudioFeatures}, "encoder_weights", w);
  // All-zero features therefore give 0.01 in each cell instead of a zero vector, whose length
  // could not be normalized.
  std::vector<float> bias(static_cast<size_t>(out_size), 0.01f);
  const int b_t = b.add_const_f32({out_size}, "encoder_bias", bias);
  const int out = b.add_tensor({1, out_size}, DType::Float32, "embedding");
  b.add_op(Op::FullyConnected, {in, w_t, b_t}, {out}, Opts::options_tag(Op::FullyConnected), Opts::fc_options());
  b.set_inputs({in});
  b.set_outputs({out});
  return b.finish();
}

// Computes y = w x + b with one weight row per output. The input (1, 2, 3, 4) gives 30 + 10 = 40,
// -2 + 20 = 18 and 5 + 30 = 35.
std::vector<uint8_t> make_affine_model(Batch batch) {
  TfliteBuilder b;
  b.set_dynamic_batch(batch == Batch::Dynamic);
  const int x = b.add_tensor({1, 4}, DType::Float32, "x");
  const int w = b.add_const_f32({3, 4}, "w", {1, 2, 3, 4, 0, 1, 0, -1, 0.5f, 0.5f, 0.5f, 0.5f});
  const int bias = b.add_const_f32({3}, "b", {10, 20, 30});
  const int y = b.add_tensor({1, 3}, DType::Float32, "y");
  b.add_op(Op::FullyConnected, {x, w, bias}, {y}, Opts::options_tag(Op::FullyConnected), Opts::fc_options());
  b.set_inputs({x});
  b.set_outputs({y});
  return b.finish();
}

// Subtraction shows up swapped inputs as a changed sign. The signature binds alpha to the second
// operand and beta to the first, so alpha = 1 and beta = 5 give 4; feeding the subgraph inputs in
// alphabetical order of those names would give -4.
std::vector<uint8_t> make_difference_model(bool with_signature) {
  TfliteBuilder b;
  const int a = b.add_tensor({1, 4}, DType::Float32, "a");
  const int c = b.add_tensor({1, 4}, DType::Float32, "b");
  const int out = b.add_tensor({1, 4}, DType::Float32, "difference");
  b.add_op(Op::Sub, {a, c}, {out}, Opts::options_tag(Op::Sub), Opts::arithmetic_options());
  b.set_inputs({a, c});
  b.set_outputs({out});
  // Signature names sort the other way round from the subgraph order.
  if (with_signature) {
    b.add_signature("serving_default", {{"alpha", c}, {"beta", a}}, {{"difference", out}});
  }
  return b.finish();
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so it throws here too. The stream does
  // not create missing directories.
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Writes the values without a header and in the machine's own byte order, so a reader must know
// the shape beforehand.
void write_floats(const std::string& path, const std::vector<float>& values) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// The directory must exist. The text encoder and quantizer are written in either case, and the
// other three models only with with_optional. The seed affects the quantizer alone. An existing
// file of the same name is replaced, so a caller that wants a special quantizer must write it
// after this call.
void write_style_models(const std::string& dir, bool with_optional, uint32_t seed, Batch batch) {
  write_file(dir + "/text_encoder.tflite", make_text_encoder(TextEncoderVariant::Normal, batch));
  QuantizerOptions q;
  q.seed = seed;
  q.batch = batch;
  write_file(dir + "/pretrained_vector_quantizer.tflite", make_quantizer(q));
  if (!with_optional) return;
  write_file(dir + "/mapper.tflite", make_mapper(2, kEmbeddingSize, batch));
  write_file(dir + "/audio_preprocessor.tflite", make_audio_preprocessor(batch));
  write_file(dir + "/music_encoder.tflite", make_music_encoder(kEmbeddingSize, batch));
}

}  // namespace tamboril::fixtures
