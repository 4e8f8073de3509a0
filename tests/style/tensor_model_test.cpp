// Real generated models run on the LiteRT runtime through TensorModel.
#include "style/tensor_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "style/style_fixtures.h"
#include "style/tflite_builder.h"
#include "support/temp_dir.h"

namespace {

using quillon::core::TensorEnvironment;
using quillon::core::TensorModel;
namespace fx = tamboril::fixtures;

// Writes generated models to a temporary folder, loads them through TensorModel and checks what
// the runtime reports and computes. The working path is to load a file in an environment, write
// every input, run, and read the outputs, with sizes given in bytes. The other tests hand over
// wrong sizes, damaged files, bad options or broken cross-references and expect a refusal: false
// from a read or write, or null and an error text from a load. The last groups run each kind of
// generated model and compare free-batch models with fixed ones.
TEST(TensorModel, RunsAFullyConnectedLayerOnTheCpu) {
  tamboril::testing::TempDir dir;
  fx::write_file(dir.file("affine.tflite"), fx::make_affine_model());
  TensorEnvironment env;
  std::string error;
  auto model = TensorModel::load(env, dir.file("affine.tflite"), &error);
  ASSERT_NE(model, nullptr) << error;

  ASSERT_EQ(model->input_count(), 1u);
  ASSERT_EQ(model->output_count(), 1u);
  // Type 1 is written as floats and type 2 as 32-bit integers in these tests. A 1 x 4 float tensor
  // takes the 16 bytes checked below.
  EXPECT_EQ(model->input(0).type, 1);
  EXPECT_EQ(model->input(0).dims, (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(model->input(0).bytes, 16u);
  EXPECT_EQ(model->output(0).dims, (std::vector<int32_t>{1, 3}));

  // Two runs with different inputs: the buffers are reused.
  const std::vector<std::vector<float>> xs = {{1, 2, 3, 4}, {-1, 0.5f, 2, 8}};
  for (const auto& x : xs) {
    ASSERT_TRUE(model->write_input(0, x.data(), x.size() * sizeof(float)));
    ASSERT_TRUE(model->run());
    std::vector<float> y(3);
    ASSERT_TRUE(model->read_output(0, y.data(), y.size() * sizeof(float)));
    // For {1, 2, 3, 4} the three outputs are 10 + 1 + 4 + 9 + 16 = 40, 20 + 2 - 4 = 18 and 30 +
    // 0.5 * 10 = 35. The second input gives other values, so results left over from the first run
    // would show.
    EXPECT_FLOAT_EQ(y[0], 10 + x[0] + 2 * x[1] + 3 * x[2] + 4 * x[3]);
    EXPECT_FLOAT_EQ(y[1], 20 + x[1] - x[3]);
    EXPECT_FLOAT_EQ(y[2], 30 + 0.5f * (x[0] + x[1] + x[2] + x[3]));
  }
}

// The model has one input of 4 floats and one output of 3. One float too many is refused, and so
// is index 1 on either side.
TEST(TensorModel, RejectsWrongSizesAndIndices) {
  tamboril::testing::TempDir dir;
  fx::write_file(dir.file("affine.tflite"), fx::make_affine_model());
  TensorEnvironment env;
  auto model = TensorModel::load(env, dir.file("affine.tflite"));
  ASSERT_NE(model, nullptr);
  std::vector<float> x(5), y(4);
  EXPECT_FALSE(model->write_input(0, x.data(), 5 * sizeof(float)));
  EXPECT_FALSE(model->write_input(1, x.data(), 4 * sizeof(float)));
  EXPECT_FALSE(model->read_output(0, y.data(), 4 * sizeof(float)));
  EXPECT_FALSE(model->read_output(1, y.data(), sizeof(float)));
}

// Inputs are addressed in the subgraph's order even when the signature lists
// them in another order: a - b, not b - a.
TEST(TensorModel, AddressesInputsInSubgraphOrder) {
  // The same subtraction with and without a signature, so the expected result must not depend on
  // it.
  for (bool with_signature : {false, true}) {
    SCOPED_TRACE(with_signature ? "signature (b, a)" : "no signature");
    tamboril::testing::TempDir dir;
    fx::write_file(dir.file("diff.tflite"), fx::make_difference_model(with_signature));
    TensorEnvironment env;
    std::string error;
    auto model = TensorModel::load(env, dir.file("diff.tflite"), &error);
    ASSERT_NE(model, nullptr) << error;
    // The runtime reads the file's signature (its names appear); whatever order
    // it lists them in, TensorModel addresses inputs in subgraph order.
    LiteRtModel raw = nullptr;
    // Opens the file a second time through the C interface, only to look at the names the runtime
    // lists.
    ASSERT_EQ(LiteRtCreateModelFromFile(env.get(), dir.file("diff.tflite").c_str(), &raw), kLiteRtStatusOk);
    LiteRtSignature sig = nullptr;
    const char* first = nullptr;
    ASSERT_EQ(LiteRtGetModelSignature(raw, 0, &sig), kLiteRtStatusOk);
    ASSERT_EQ(LiteRtGetSignatureInputName(sig, 0, &first), kLiteRtStatusOk);
    if (with_signature) {
      // Either name may come first; the test does not depend on the runtime's listing order.
      EXPECT_TRUE(std::string(first) == "alpha" || std::string(first) == "beta") << first;
    } else {
      EXPECT_EQ(std::string(first), "a");
    }
    // The names belong to this handle, so it is released only after the last use of first.
    LiteRtDestroyModel(raw);

    const std::vector<float> a = {5, 6, 7, 8}, b = {1, 1, 2, 2};
    ASSERT_TRUE(model->write_input(0, a.data(), 16));
    ASSERT_TRUE(model->write_input(1, b.data(), 16));
    ASSERT_TRUE(model->run());
    std::vector<float> out(4);
    ASSERT_TRUE(model->read_output(0, out.data(), 16));
    // a - b. With the inputs swapped it would be {-4, -5, -5, -6}.
    EXPECT_EQ(out, (std::vector<float>{4, 5, 5, 6}));
  }
}

// Covers a file that is absent, cut in half, filled with one repeated byte, or empty. Each must
// give null together with a message.
TEST(TensorModel, MissingTruncatedAndGarbageFilesDoNotLoad) {
  tamboril::testing::TempDir dir;
  auto bytes = fx::make_affine_model();
  fx::write_file(dir.file("half.tflite"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
  fx::write_file(dir.file("garbage.tflite"), std::vector<uint8_t>(1000, 0x5a));
  fx::write_file(dir.file("empty.tflite"), {});
  TensorEnvironment env;
  for (const char* name : {"absent.tflite", "half.tflite", "garbage.tflite", "empty.tflite"}) {
    // Fresh for each file, so a message from the one before cannot satisfy the check.
    std::string error;
    EXPECT_EQ(TensorModel::load(env, dir.file(name), &error), nullptr) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

// The CPU options payload reaches the runtime: one it cannot parse makes the
// compilation fail, which shows the one-thread setting is actually read.
TEST(TensorModel, CpuOptionsArePassedToTheRuntime) {
  tamboril::testing::TempDir dir;
  fx::write_file(dir.file("affine.tflite"), fx::make_affine_model());
  TensorEnvironment env;
  std::string error;
  EXPECT_EQ(TensorModel::load_with_cpu_options(env, dir.file("affine.tflite"), "num_threads = not_a_number\n", &error),
            nullptr);
  // The exact text places the failure at compilation, after the file itself was accepted.
  EXPECT_EQ(error, "compiled model cannot be created");
  // The same file loads with a valid payload, so the refusal above came from the options.
  EXPECT_NE(TensorModel::load_with_cpu_options(env, dir.file("affine.tflite"), "num_threads = 1\n", &error), nullptr);
}

// The generated encoder copies its inputs into its output: ids as floats at 0..127, the mask at
// 128..255 and ones from 256 on. Reading them back shows that each input reached its own tensor.
TEST(TensorModel, RunsTheGeneratedTextEncoder) {
  tamboril::testing::TempDir dir;
  fx::write_file(dir.file("te.tflite"), fx::make_text_encoder());
  TensorEnvironment env;
  std::string error;
  auto model = TensorModel::load(env, dir.file("te.tflite"), &error);
  ASSERT_NE(model, nullptr) << error;
  ASSERT_EQ(model->input_count(), 2u);
  EXPECT_EQ(model->input(0).type, 2);
  EXPECT_EQ(model->input(1).type, 1);
  std::vector<int32_t> ids(128, 0);
  std::vector<float> mask(128, 1.0f);
  // The first five positions get ids 100 to 104 and mask 0; the rest keep id 0 and mask 1. Both
  // inputs therefore vary along their length, and a shifted or swapped copy is noticed.
  for (int k = 0; k < 5; ++k) {
    ids[static_cast<size_t>(k)] = 100 + k;
    mask[static_cast<size_t>(k)] = 0.0f;
  }
  // 128 elements of 4 bytes, for the ids and for the mask alike.
  ASSERT_TRUE(model->write_input(0, ids.data(), 512));
  ASSERT_TRUE(model->write_input(1, mask.data(), 512));
  ASSERT_TRUE(model->run());
  std::vector<float> out(768);
  ASSERT_TRUE(model->read_output(0, out.data(), out.size() * 4));
  for (int k = 0; k < 128; ++k) {
    EXPECT_EQ(out[static_cast<size_t>(k)], static_cast<float>(ids[static_cast<size_t>(k)]));
    EXPECT_EQ(out[static_cast<size_t>(128 + k)], mask[static_cast<size_t>(k)]);
  }
  for (int k = 256; k < 768; ++k) EXPECT_EQ(out[static_cast<size_t>(k)], 1.0f);
}

}  // namespace

namespace {

// The element type and shape expected of one tensor, with the type numbered as TensorModel reports
// it.
struct Port {
  int type;
  std::vector<int32_t> dims;
};
// A model's bytes with the tensors it should report, in subgraph order.
struct FixtureCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<Port> inputs, outputs;
};

// Every generated fixture is a valid model: LiteRT loads, compiles and runs it,
// and reports the tensors in the order the generator wrote them.
TEST(TensorModel, EveryGeneratedFixtureRuns) {
  using V = fx::TextEncoderVariant;
  const Port ids{2, {1, 128}}, mask{1, {1, 128}}, emb{1, {1, 768}};
  fx::QuantizerOptions q;
  std::vector<FixtureCase> cases;
  cases.push_back({"text encoder", fx::make_text_encoder(V::Normal), {ids, mask}, {emb}});
  // Here the order in the subgraph itself is turned round, so the expected ports swap. The next
  // case reorders only the signature, and the ports stay as they were.
  cases.push_back({"text encoder, reversed", fx::make_text_encoder(V::ReversedInputs), {mask, ids}, {emb}});
  cases.push_back(
      {"text encoder, signature reordered", fx::make_text_encoder(V::SignatureReordered), {ids, mask}, {emb}});
  cases.push_back({"text encoder, extra input", fx::make_text_encoder(V::ExtraInput), {ids, mask, ids}, {emb}});
  cases.push_back({"mapper", fx::make_mapper(), {emb, emb}, {emb}});
  cases.push_back({"mapper, one input", fx::make_mapper(1), {emb}, {emb}});
  cases.push_back({"mapper, 512", fx::make_mapper(2, 512), {{1, {1, 512}}, {1, {1, 512}}}, {{1, {1, 512}}}});
  cases.push_back({"audio preprocessor", fx::make_audio_preprocessor(), {{1, {1, 160000}}}, {{1, {1, 1600}}}});
  cases.push_back({"music encoder", fx::make_music_encoder(), {{1, {1, 1600}}}, {emb}});
  cases.push_back({"music encoder, 512", fx::make_music_encoder(512), {{1, {1, 1600}}}, {{1, {1, 512}}}});
  cases.push_back({"quantizer", fx::make_quantizer(q), {emb}, {{2, {12}}}});

  tamboril::testing::TempDir dir;
  TensorEnvironment env;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One file name serves every case; the model loaded from it is destroyed at the end of each
    // round, before the next write.
    fx::write_file(dir.file("m.tflite"), c.bytes);
    std::string error;
    auto model = TensorModel::load(env, dir.file("m.tflite"), &error);
    ASSERT_NE(model, nullptr) << error;
    ASSERT_EQ(model->input_count(), c.inputs.size());
    ASSERT_EQ(model->output_count(), c.outputs.size());
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      EXPECT_EQ(model->input(i).type, c.inputs[i].type) << "input " << i;
      EXPECT_EQ(model->input(i).dims, c.inputs[i].dims) << "input " << i;
      // Sized from what the model reports. Zero bytes are valid both as floats and as integers,
      // and this test only asks that the model runs.
      std::vector<uint8_t> zeros(model->input(i).bytes, 0);
      ASSERT_TRUE(model->write_input(i, zeros.data(), zeros.size()));
    }
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      EXPECT_EQ(model->output(i).type, c.outputs[i].type) << "output " << i;
      EXPECT_EQ(model->output(i).dims, c.outputs[i].dims) << "output " << i;
    }
    EXPECT_TRUE(model->run());
  }
}

// A converter writes the batch dimension free (-1 in the shape signature)
// unless told otherwise. Such a model of each kind the engine uses runs at
// the file's static shape and computes exactly what the same model with a
// fixed batch computes, on the same input.
TEST(TensorModel, ModelsWithAFreeBatchRunAtTheirStaticShape) {
  using V = fx::TextEncoderVariant;
  using B = fx::Batch;
  // make builds the same model with the requested kind of batch, so the two files differ only in
  // that.
  struct Pair {
    const char* name;
    std::function<std::vector<uint8_t>(B)> make;
  };
  const std::vector<Pair> pairs = {
      {"affine", [](B b) { return fx::make_affine_model(b); }},
      {"text encoder", [](B b) { return fx::make_text_encoder(V::Normal, b); }},
      {"text encoder, signature reordered", [](B b) { return fx::make_text_encoder(V::SignatureReordered, b); }},
      {"mapper", [](B b) { return fx::make_mapper(2, fx::kEmbeddingSize, b); }},
      {"audio preprocessor", [](B b) { return fx::make_audio_preprocessor(b); }},
      {"music encoder", [](B b) { return fx::make_music_encoder(fx::kEmbeddingSize, b); }},
      {"quantizer",
       [](B b) {
         fx::QuantizerOptions q;
         q.batch = b;
         return fx::make_quantizer(q);
       }},
  };
  tamboril::testing::TempDir dir;
  TensorEnvironment env;
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.name);
    fx::write_file(dir.file("static.tflite"), p.make(B::Static));
    fx::write_file(dir.file("free.tflite"), p.make(B::Dynamic));
    std::string error;
    auto fixed = TensorModel::load(env, dir.file("static.tflite"), &error);
    ASSERT_NE(fixed, nullptr) << error;
    auto free = TensorModel::load(env, dir.file("free.tflite"), &error);
    ASSERT_NE(free, nullptr) << error;
    ASSERT_EQ(free->input_count(), fixed->input_count());
    ASSERT_EQ(free->output_count(), fixed->output_count());
    for (size_t i = 0; i < fixed->input_count(); ++i) {
      // The free dimension must be reported as the static shape's 1, not as -1, and the byte sizes
      // must agree so that one buffer can feed both models.
      EXPECT_EQ(free->input(i).dims, fixed->input(i).dims) << "input " << i;
      EXPECT_EQ(free->input(i).bytes, fixed->input(i).bytes) << "input " << i;
      EXPECT_EQ(free->input(i).dims.front(), 1) << "input " << i;
      // Small whole numbers in every input, whatever its element type.
      std::vector<uint8_t> bytes(fixed->input(i).bytes);
      for (size_t k = 0; k + 4 <= bytes.size(); k += 4) {
        // For input 0 the values run 0, 2, 4, 1, 3 and repeat; adding i shifts the pattern, so a
        // model's inputs differ from one another. As floats they become 0, 0.5, 1, 0.25, 0.75,
        // which are exact in binary.
        const int32_t v = static_cast<int32_t>((k / 4 * 7 + i) % 5);
        if (fixed->input(i).type == 1) {
          const float f = 0.25f * static_cast<float>(v);
          // Copies the bits instead of casting the pointer, since the buffer is an array of bytes.
          std::memcpy(&bytes[k], &f, 4);
        } else {
          std::memcpy(&bytes[k], &v, 4);
        }
      }
      ASSERT_TRUE(fixed->write_input(i, bytes.data(), bytes.size()));
      ASSERT_TRUE(free->write_input(i, bytes.data(), bytes.size()));
    }
    ASSERT_TRUE(fixed->run());
    ASSERT_TRUE(free->run());
    for (size_t i = 0; i < fixed->output_count(); ++i) {
      EXPECT_EQ(free->output(i).dims, fixed->output(i).dims) << "output " << i;
      ASSERT_EQ(free->output(i).bytes, fixed->output(i).bytes) << "output " << i;
      std::vector<uint8_t> a(fixed->output(i).bytes), b(free->output(i).bytes);
      ASSERT_TRUE(fixed->read_output(i, a.data(), a.size()));
      ASSERT_TRUE(free->read_output(i, b.data(), b.size()));
      // Compared as raw bytes, so float results must agree bit for bit, without a tolerance.
      EXPECT_EQ(a, b) << "output " << i;
    }
  }
}

}  // namespace

namespace {

// Files that verify as FlatBuffers but point the runtime at things that do not
// exist are rejected before the runtime sees them.
TEST(TensorModel, RejectsBrokenCrossReferences) {
  using fx::DType;
  using fx::Op;
  using fx::TfliteBuilder;
  // build adds the faulty part to a builder that already holds the tensors x and y.
  struct Case {
    const char* name;
    std::function<void(TfliteBuilder&, int x, int y)> build;
  };
  const std::vector<Case> cases = {
      {"operator input index out of range",
       [](TfliteBuilder& b, int, int y) {
         // 99 lies far beyond the two tensors in the model.
         b.add_op(Op::Add, {0, 99}, {y}, TfliteBuilder::options_tag(Op::Add), TfliteBuilder::arithmetic_options());
       }},
      {"operator code index out of range",
       [](TfliteBuilder& b, int x, int y) {
         // No operator code has been registered in this model through add_op, so index 7 points at
         // nothing.
         b.add_op_with_opcode_index(7, {x, x}, {y});
       }},
      {"constant data shorter than its shape",
       [](TfliteBuilder& b, int x, int y) {
         const std::vector<float> two = {1, 2};
         // A 1 x 4 float tensor needs 16 bytes, and only 8 are supplied.
         const int c = b.add_const({1, 4}, DType::Float32, "short", two.data(), 8);
         b.add_op(Op::Add, {x, c}, {y}, TfliteBuilder::options_tag(Op::Add), TfliteBuilder::arithmetic_options());
       }},
      {"signature names a missing tensor",
       [](TfliteBuilder& b, int x, int y) {
         // The operator is valid here, which leaves the signature's tensor 42 as the only bad
         // reference.
         b.add_op(Op::Add, {x, x}, {y}, TfliteBuilder::options_tag(Op::Add), TfliteBuilder::arithmetic_options());
         b.add_signature("serving_default", {{"x", 42}}, {{"y", y}});
       }},
  };
  tamboril::testing::TempDir dir;
  TensorEnvironment env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TfliteBuilder b;
    const int x = b.add_tensor({1, 4}, DType::Float32, "x");
    const int y = b.add_tensor({1, 4}, DType::Float32, "y");
    // Runs after x and y exist, because the operators refer to them by index.
    c.build(b, x, y);
    b.set_inputs({x});
    b.set_outputs({y});
    fx::write_file(dir.file("broken.tflite"), b.finish());
    std::string error;
    EXPECT_EQ(TensorModel::load(env, dir.file("broken.tflite"), &error), nullptr);
    // The same text for every case shows that the file check turned the model away, not a later
    // step such as compilation.
    EXPECT_EQ(error, "model file is corrupt");
  }
}

}  // namespace
