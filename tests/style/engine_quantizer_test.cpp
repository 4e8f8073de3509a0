// Quantisation on the generated residual quantiser, checked against an
// independent NumPy greedy search, and dequantisation from the codebooks.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <sstream>

#include "style/mlx_engine.h"
#include "style/style_resources.h"

namespace {

using quillon::core::MLXEngine;
using tamboril::testing::kStyleSubDir;
using tamboril::testing::StyleResources;
namespace fx = tamboril::fixtures;

// The fixture model and the expected codebooks both use this seed, so the weights in books_ match
// what the engine loads.
constexpr uint32_t kSeed = 11;

// Loads one engine for the whole suite and shares it between the tests. Expected values come from
// books_, a separate copy of the codebooks, so the engine's results are never checked against its
// own data.
class EngineQuantizer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    res_ = new StyleResources(/*with_optional=*/false, /*with_spm=*/true, kSeed);
    engine_ = new MLXEngine();
    testing::internal::CaptureStderr();
    // The result is kept rather than asserted here. SetUp checks it before each test, so a failed
    // load stops every test body from running.
    loaded_ = engine_->init_assets(res_->root.path().c_str(), kStyleSubDir);
    testing::internal::GetCapturedStderr();
    books_ = new std::vector<float>(fx::make_codebooks(kSeed));
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete res_;
    delete books_;
  }
  void SetUp() override { ASSERT_TRUE(loaded_); }

  // Codewords lie level by level, 1024 per level and 768 floats each: codeword(2, 5) starts at
  // float (2 * 1024 + 5) * 768 = 1576704. Nothing is range-checked, so callers must filter out a
  // masked token of -1 first.
  static const float* codeword(int level, int code) {
    return books_->data() + (static_cast<size_t>(level) * 1024 + static_cast<size_t>(code)) * 768;
  }

  static StyleResources* res_;
  static MLXEngine* engine_;
  static bool loaded_;
  static std::vector<float>* books_;
};

StyleResources* EngineQuantizer::res_ = nullptr;
MLXEngine* EngineQuantizer::engine_ = nullptr;
bool EngineQuantizer::loaded_ = false;
std::vector<float>* EngineQuantizer::books_ = nullptr;

TEST_F(EngineQuantizer, AgreesWithNumpyGreedyReferenceOn100Embeddings) {
  constexpr int kCount = 100;
  std::mt19937 gen(2024);
  std::normal_distribution<float> normal;
  std::vector<float> embeddings(static_cast<size_t>(kCount) * 768);
  for (auto& v : embeddings) v = normal(gen);
  // Half of them unnormalised (scaled): the engine normalises before quantising.
  for (size_t i = 0; i < 768 * 50; ++i) embeddings[i] *= 3.5f;

  std::vector<std::vector<int>> ours(kCount);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(
        engine_->quantize_tonalis_embedding(&embeddings[static_cast<size_t>(i) * 768], ours[static_cast<size_t>(i)]));
    ASSERT_EQ(ours[static_cast<size_t>(i)].size(), 12u);
  }

  // The reference reads the very floats the engine was given, so the comparison does not depend on
  // how the standard library draws its normal values.
  fx::write_floats(res_->root.file("codebooks.f32"), *books_);
  fx::write_floats(res_->root.file("embeddings.f32"), embeddings);
  // numpy comes from the pinned wheels folder.
  const std::string cmd = std::string("PYTHONPATH='") + TAMBORIL_DEPS_DIR + "' python3 '" + TAMBORIL_TEST_SOURCE_DIR +
                          "/tests/style/rvq_reference.py' '" + res_->root.file("codebooks.f32") + "' '" +
                          res_->root.file("embeddings.f32") + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  // The pipe is read to its end first, so the script cannot block on a full pipe while pclose
  // waits for it. A non-zero status covers both a failing exit code and a signal.
  ASSERT_EQ(pclose(pipe), 0) << out;

  std::istringstream lines(out);
  int agree = 0;
  for (int i = 0; i < kCount; ++i) {
    std::vector<int> ref(12);
    // A failed read leaves the stream in a failed state, so one check after the twelve reads
    // catches a short or malformed row.
    for (int& c : ref) lines >> c;
    ASSERT_TRUE(lines) << "reference ended at " << i;
    if (ref == ours[static_cast<size_t>(i)]) ++agree;
  }
  EXPECT_EQ(agree, kCount);
  // Non-trivial codes: not everything maps to one codeword.
  EXPECT_NE(ours[0], ours[1]);
}

TEST_F(EngineQuantizer, DequantisedTokensAreTheSumOfTheirCodewords) {
  std::vector<float> e(768);
  for (size_t k = 0; k < e.size(); ++k) e[k] = std::sin(0.1f * static_cast<float>(k));
  std::vector<int> tokens;
  ASSERT_TRUE(engine_->quantize_tonalis_embedding(e.data(), tokens));
  std::array<float, 768> out{};
  ASSERT_TRUE(engine_->dequantize_tonalis_tokens(tokens.data(), tokens.size(), out.data()));
  for (size_t k = 0; k < 768; ++k) {
    float sum = 0.0f;
    // Summed in float and in level order, since the comparison below allows only a few units in
    // the last place.
    for (int level = 0; level < 12; ++level) sum += codeword(level, tokens[static_cast<size_t>(level)])[k];
    EXPECT_FLOAT_EQ(out[k], sum) << k;
  }
}

struct DequantCase {
  const char* name;
  std::vector<int> tokens;
  // Passed separately from the vector's size, so a case can offer more tokens than it asks to be
  // used.
  size_t count;
  bool result;
  int levels_used;  // levels 0..levels_used-1 contribute (masked levels skipped)
};

TEST_F(EngineQuantizer, DequantisationTable) {
  std::vector<int> twenty(20);
  // Codes run 0, 50, ... 950, all within a codebook, so the eight beyond level 11 can only be
  // dropped for their position.
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<int>(i * 50);
  // 1024 is one past the last code. It sits at level 2, so the call fails but the output still
  // holds codeword 1 of level 0 plus codeword 2 of level 1.
  std::vector<int> bad = {1, 2, 1024, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const std::vector<DequantCase> cases = {
      {"all masked", std::vector<int>(12, -1), 12, true, 0},
      {"count 20 uses 12 levels", twenty, 20, true, 12},
      {"count 3 uses 3 levels", twenty, 3, true, 3},
      {"1024 ends with the partial sum", bad, 12, false, 2},
      {"count 0", {}, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<float, 768> out;
    // The filler shows that the output is overwritten even when no level contributes: those cases
    // expect zeros, not 99.
    out.fill(99.0f);
    // An empty case passes null with count 0, which succeeds. Null with count 1 is refused further
    // down.
    EXPECT_EQ(engine_->dequantize_tonalis_tokens(c.tokens.empty() ? nullptr : c.tokens.data(), c.count, out.data()),
              c.result);
    for (size_t k = 0; k < 768; k += 97) {
      float sum = 0.0f;
      for (int level = 0; level < c.levels_used; ++level) {
        const int t = c.tokens[static_cast<size_t>(level)];
        if (t >= 0) sum += codeword(level, t)[k];
      }
      EXPECT_FLOAT_EQ(out[k], sum) << k;
    }
  }
  std::array<float, 768> out{};
  // Zeros are valid codes, so only the null output can make the first call fail.
  const int tokens[12] = {};
  EXPECT_FALSE(engine_->dequantize_tonalis_tokens(tokens, 12, nullptr));
  EXPECT_FALSE(engine_->dequantize_tonalis_tokens(nullptr, 1, out.data()));
}

TEST_F(EngineQuantizer, ZeroEmbeddingAndNullInput) {
  std::vector<float> zero(768, 0.0f);
  // The stale entry must be replaced, not appended to, or the size would be 13.
  std::vector<int> tokens = {42};
  ASSERT_TRUE(engine_->quantize_tonalis_embedding(zero.data(), tokens));
  ASSERT_EQ(tokens.size(), 12u);
  // A zero input picks the codeword of least norm at level 0.
  int best = 0;
  double best_norm = 1e30;
  for (int c = 0; c < 1024; ++c) {
    double s = 0;
    for (int k = 0; k < 768; ++k) s += static_cast<double>(codeword(0, c)[k]) * codeword(0, c)[k];
    // With a zero residual, the distance to a codeword is its own norm. The strict comparison
    // keeps the lowest index on a tie.
    if (s < best_norm) {
      best_norm = s;
      best = c;
    }
  }
  EXPECT_EQ(tokens[0], best);
  std::vector<int> untouched = {7};
  EXPECT_FALSE(engine_->quantize_tonalis_embedding(nullptr, untouched));
  EXPECT_EQ(untouched, std::vector<int>{7});
}

// Uses its own engine, on which init_assets is never called, instead of the shared one.
TEST(EngineQuantizerUnloaded, NothingLoadedMeansNoQuantisation) {
  MLXEngine engine;
  std::vector<float> e(768, 1.0f);
  std::vector<int> tokens = {3};
  EXPECT_FALSE(engine.quantize_tonalis_embedding(e.data(), tokens));
  EXPECT_EQ(tokens, std::vector<int>{3});
  std::array<float, 768> out;
  out.fill(5.0f);
  const std::vector<int> t(12, 1);
  EXPECT_FALSE(engine.dequantize_tonalis_tokens(t.data(), 12, out.data()));
  // Without codebooks the output stays untouched, unlike the out-of-range token case, which leaves
  // a partial sum.
  EXPECT_EQ(out[0], 5.0f);
}

}  // namespace
