// Codebook extraction from quantizer models built in memory, one mutation of a
// good model per case.
#include "style/rvq_codebooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "style/style_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace fx = tamboril::fixtures;
using quillon::core::extract_rvq_codebooks;
using quillon::core::kRvqCodebookFloats;

// Builds the model bytes from seed 7. The change runs after the seed is set, so it can override
// any option; an empty function is skipped.
std::vector<uint8_t> quantizer(const std::function<void(fx::QuantizerOptions&)>& change = {}) {
  fx::QuantizerOptions o;
  o.seed = 7;
  if (change) change(o);
  return fx::make_quantizer(o);
}

TEST(RvqCodebooks, ExtractsTheGeneratorsCodebooksExactly) {
  for (bool runnable : {true, false}) {
    auto bytes = quantizer([&](fx::QuantizerOptions& o) { o.runnable = runnable; });
    std::vector<float> books;
    ASSERT_TRUE(extract_rvq_codebooks(bytes.data(), bytes.size(), &books));
    ASSERT_EQ(books.size(), kRvqCodebookFloats);
    // The same seed 7 gives the same codebooks again, so the comparison can be bit for bit, with
    // no tolerance for rounding.
    const std::vector<float> expected = fx::make_codebooks(7);
    EXPECT_EQ(std::memcmp(books.data(), expected.data(), books.size() * sizeof(float)), 0);
  }
}

TEST(RvqCodebooks, OldStyleOperatorCodeCountsAsFullyConnected) {
  auto bytes = quantizer([](fx::QuantizerOptions& o) { o.deprecated_only_fc = true; });
  std::vector<float> books;
  EXPECT_TRUE(extract_rvq_codebooks(bytes.data(), bytes.size(), &books));
  EXPECT_EQ(books.size(), kRvqCodebookFloats);
}

// One way to spoil a good model: `options` alters what is built, `bytes` alters the finished
// buffer. Either may be null.
struct Mutation {
  const char* name;
  std::function<void(fx::QuantizerOptions&)> options;
  std::function<void(std::vector<uint8_t>&)> bytes;
};

TEST(RvqCodebooks, RejectsEveryMalformedVariant) {
  const std::vector<Mutation> cases = {
      {"11 levels", [](auto& o) { o.levels = 11; }, nullptr},
      {"13 levels", [](auto& o) { o.levels = 13; }, nullptr},
      {"weights 1024x767", [](auto& o) { o.wrong_shape_level = 4; }, nullptr},
      {"weights typed int32", [](auto& o) { o.wrong_type_level = 0; }, nullptr},
      {"bias of 1023 values", [](auto& o) { o.short_bias_level = 11; }, nullptr},
      {"bias off by 0.05 %", [](auto& o) { o.bad_bias_level = 5; }, nullptr},
      {"operator code index out of range", [](auto& o) { o.bad_opcode_index = true; }, nullptr},
      {"root offset 0", nullptr, [](auto& b) { std::memset(b.data(), 0, 4); }},
      {"root offset past the end", nullptr,
       [](auto& b) {
         // An offset equal to the size points at the first byte after the buffer, the smallest
         // offset that lies outside it.
         const int32_t off = static_cast<int32_t>(b.size());
         std::memcpy(b.data(), &off, 4);
       }},
      {"negative root offset", nullptr,
       [](auto& b) {
         // Read as an unsigned 32-bit offset, -8 is 4294967288, so a bounds check that adds to it
         // in 32 bits could wrap.
         const int32_t off = -8;
         std::memcpy(b.data(), &off, 4);
       }},
      {"no TFL3 identifier", nullptr, [](auto& b) { std::memcpy(b.data() + 4, "TFL2", 4); }},
      {"truncated to half", nullptr, [](auto& b) { b.resize(b.size() / 2); }},
      {"truncated to 11 bytes", nullptr, [](auto& b) { b.resize(11); }},
      {"empty", nullptr, [](auto& b) { b.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that mutations never add up.
    auto bytes = quantizer(c.options);
    if (c.bytes) c.bytes(bytes);
    // Starts non-empty, so the check for emptiness below proves that a failed extraction clears
    // the output instead of leaving old values in it.
    std::vector<float> books = {1.0f};
    EXPECT_FALSE(extract_rvq_codebooks(bytes.data(), bytes.size(), &books));
    EXPECT_TRUE(books.empty());
  }
}

// The tolerance is 0.01 % of the squared norm: 0.005 % passes.
TEST(RvqCodebooks, BiasWithinToleranceIsAccepted) {
  fx::QuantizerOptions o;
  o.seed = 3;
  o.runnable = false;
  auto bytes = fx::make_quantizer(o);
  // Find bias 0 of level 0 in the file and nudge it by 0.005 %.
  const std::vector<float> books = fx::make_codebooks(3);
  // The bias is the squared norm of the first 768 codebook values. It is summed in double and
  // narrowed once, since the search below finds the stored float only if every bit agrees.
  double s = 0;
  for (int k = 0; k < 768; ++k) s += static_cast<double>(books[k]) * books[k];
  const float original = static_cast<float>(s);
  auto it = std::search(bytes.begin(), bytes.end(), reinterpret_cast<const uint8_t*>(&original),
                        reinterpret_cast<const uint8_t*>(&original) + 4);
  // Without a match, the write below would go past the end of the buffer.
  ASSERT_NE(it, bytes.end());
  // For a squared norm of 768 this adds 0.0384, where the tolerance allows 0.0768.
  const float nudged = static_cast<float>(s * 1.00005);
  // Copied as bytes because the position found need not be aligned for a float.
  std::memcpy(&*it, &nudged, 4);
  std::vector<float> out;
  EXPECT_TRUE(extract_rvq_codebooks(bytes.data(), bytes.size(), &out));
}

TEST(RvqCodebooks, LoadsFromFileAndFailsOnMissingFile) {
  tamboril::testing::TempDir dir;
  fx::write_file(dir.file("q.tflite"), quantizer());
  std::vector<float> books;
  EXPECT_TRUE(quillon::core::load_rvq_codebooks_file(dir.file("q.tflite"), &books));
  EXPECT_EQ(books.size(), kRvqCodebookFloats);
  // The vector still holds the codebooks of the successful load, so finding it empty afterwards
  // shows that a missing file clears it too.
  EXPECT_FALSE(quillon::core::load_rvq_codebooks_file(dir.file("absent.tflite"), &books));
  EXPECT_TRUE(books.empty());
}

}  // namespace
