// Text and audio prompt encoding on generated models. The probe text encoder
// puts the ids at outputs 0..127, the mask at 128..255 and 1.0 at 256..767,
// so the ids and mask the engine fed it can be read back from the embedding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "style/mlx_engine.h"
#include "style/mlx_engine_impl.h"
#include "style/prompt_test_support.h"
#include "style/style_resources.h"

namespace {

using quillon::core::MLXEngine;
using tamboril::testing::kStyleSubDir;
using tamboril::testing::StyleResources;
namespace fx = tamboril::fixtures;
using Embedding = std::array<float, 768>;

// Holds what the engine fed the probe encoder. The ids are whole numbers again after rounding,
// while the mask stays float and is compared with float tolerance.
struct Readback {
  std::vector<int> ids;
  std::vector<float> mask;
};

// Undoes the normalisation of a plain (unmapped) probe embedding.
Readback read_back(const Embedding& e) {
  Readback r;
  // Index 300 lies in the stretch where the probe writes 1.0, so after normalisation it holds the
  // scale factor itself. With a factor of 0.02, id 7 is stored as 0.14, and 0.14 / 0.02 gives 7
  // back.
  const float one = e[300];
  for (size_t k = 0; k < 128; ++k) {
    // The division can land just below the whole number, and a plain cast would then turn
    // 6.9999995 into 6, hence the rounding.
    r.ids.push_back(static_cast<int>(std::lround(e[k] / one)));
    r.mask.push_back(e[128 + k] / one);
  }
  return r;
}

// Scales to unit length, summing the squares in double to limit rounding error. The input must
// have a non-zero element, as the sum is divided by.
std::vector<float> normalized(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  const float inv = static_cast<float>(1.0 / std::sqrt(s));
  for (float& x : v) x *= inv;
  return v;
}

class PromptEncoding : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without a usable
  // tokenizer model.
  void SetUp() override { ASSERT_TRUE(res_.spm_ok); }

  // Loads the folder (after the test replaced files) into a new engine.
  std::unique_ptr<MLXEngine> load(bool mapper = false) {
    return tamboril::testing::load_prompt_engine(res_.root.path(), kStyleSubDir, mapper);
  }

  static MLXEngine::Impl& impl(MLXEngine& engine) { return MLXEngine::Impl::of(engine); }

  // The ids spm_encode gives for `text` (already lower-cased), with the leading 1.
  std::vector<int> spm_ids(const std::string& text) {
    const std::string input = res_.root.file("spm_input.txt");
    {
      // The inner scope closes the stream, which flushes the text to disk before the command reads
      // the file.
      std::ofstream f(input);
      f << text << "\n";
    }
    bool ok = false;
    // The text reaches the command through a file on stdin, so quotes or other shell characters in
    // it need no escaping. The paths stand in single quotes and must not contain one.
    const std::string out = tamboril::testing::run_command(
        "spm_encode --model='" + res_.file("spm.model") + "' --output_format=id < '" + input + "'", &ok);
    EXPECT_TRUE(ok);
    // The command does not print the leading 1, so it is put in here. For an empty line nothing
    // follows it and the result is {1}.
    std::vector<int> ids = {1};
    std::istringstream in(out);
    int id = 0;
    while (in >> id) ids.push_back(id);
    return ids;
  }

  // Brings a list to exactly 128 entries: zeros fill up a shorter one, and a longer one loses its
  // end.
  static std::vector<int> padded(std::vector<int> ids) {
    ids.resize(128, 0);
    return ids;
  }

  // gtest builds a new fixture for each test, so model files replaced by one test are not seen by
  // the next.
  StyleResources res_;
};

TEST_F(PromptEncoding, IdsAndMaskAreThoseOfTheTokenizer) {
  auto engine = load();
  const std::string long_text(200, 'a');
  struct Case {
    std::string text;
    std::string lowered;
  };
  // The engine gets the text as typed, while spm_ids needs the lower-cased form because it does no
  // lowering itself.
  const std::vector<Case> cases = {
      {"Warm Piano", "warm piano"},
      {"", ""},
      {"JAZZ drums, Brushes", "jazz drums, brushes"},
      {long_text, long_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    Embedding e{};
    ASSERT_TRUE(impl(*engine).encode_single_prompt(c.text, e.data()));
    const Readback r = read_back(e);
    const std::vector<int> ids = spm_ids(c.lowered);
    // Ids past position 128 are dropped from the end. For the empty text this is 1, so the mask
    // must be 0 at position 0 and 1 at positions 1 to 127.
    const size_t used = std::min<size_t>(ids.size(), 128);
    std::vector<int> expected(ids.begin(), ids.begin() + static_cast<long>(used));
    EXPECT_EQ(r.ids, padded(expected));
    // The mask marks padding, not content: 0 stands for a position that holds an id, 1 for an
    // unused one.
    for (size_t k = 0; k < 128; ++k) EXPECT_FLOAT_EQ(r.mask[k], k < used ? 0.0f : 1.0f) << k;
    double norm = 0;
    for (float v : e) norm += static_cast<double>(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  // The empty text is the 1 alone; 200 characters fill all 128 positions.
  Embedding e{};
  ASSERT_TRUE(impl(*engine).encode_single_prompt("", e.data()));
  EXPECT_EQ(read_back(e).ids, padded({1}));
  ASSERT_TRUE(impl(*engine).encode_single_prompt(long_text, e.data()));
  const Readback full = read_back(e);
  EXPECT_EQ(full.ids[0], 1);
  // Padding is 0, so a non-zero last id shows that the text was long enough to be cut rather than
  // filled up.
  EXPECT_NE(full.ids[127], 0);
  EXPECT_EQ(std::count(full.mask.begin(), full.mask.end(), 0.0f), 128);

  // Letter case does not matter.
  Embedding upper{}, lower{};
  ASSERT_TRUE(impl(*engine).encode_single_prompt("Warm Piano", upper.data()));
  ASSERT_TRUE(impl(*engine).encode_single_prompt("warm piano", lower.data()));
  // Compared exactly, without tolerance: both spellings must lead to identical model input and so
  // to identical floats.
  EXPECT_EQ(upper, lower);
}

TEST_F(PromptEncoding, InputsAreFoundByTheirElementType) {
  Embedding reference{};
  // The temporary engine lives until the end of the full expression, so the Impl reference stays
  // valid during the call.
  ASSERT_TRUE(impl(*load()).encode_single_prompt("soft strings", reference.data()));
  // Each variant changes how the inputs are arranged. An engine that picked them by position could
  // feed the mask as ids, and the embedding would no longer equal the reference.
  for (auto variant : {fx::TextEncoderVariant::ReversedInputs, fx::TextEncoderVariant::SignatureReordered,
                       fx::TextEncoderVariant::ExtraInput}) {
    SCOPED_TRACE(static_cast<int>(variant));
    fx::write_file(res_.file("text_encoder.tflite"), fx::make_text_encoder(variant));
    auto engine = load();
    Embedding e{};
    ASSERT_TRUE(impl(*engine).encode_single_prompt("soft strings", e.data()));
    EXPECT_EQ(e, reference);
  }
}

TEST_F(PromptEncoding, TooSmallTextEncoderTensorsFailTheEncoding) {
  struct Case {
    const char* name;
    int length;
    int out_size;
  };
  // Each case makes one size too small and keeps the other at its required value: 64 positions
  // instead of 128, then 512 outputs instead of 768.
  for (const Case c : {Case{"short ids and mask", 64, 768}, Case{"short output", 128, 512}}) {
    SCOPED_TRACE(c.name);
    fx::write_file(res_.file("text_encoder.tflite"), fx::make_sized_text_encoder(c.length, c.out_size));
    auto engine = load();
    Embedding e;
    e.fill(7.0f);
    EXPECT_FALSE(impl(*engine).encode_single_prompt("warm", e.data()));
  }
  // A longer tensor takes the 128 values at its front.
  fx::write_file(res_.file("text_encoder.tflite"), fx::make_sized_text_encoder(200, 1024));
  auto engine = load();
  Embedding e{};
  EXPECT_TRUE(impl(*engine).encode_single_prompt("warm", e.data()));
}

TEST_F(PromptEncoding, MapperAddsTheNumpyNoiseOfSeedZero) {
  auto engine = load(/*mapper=*/true);
  const std::vector<double> noise = tamboril::testing::numpy_randn(768);
  // Guards the noise[k] reads below, which go up to index 767.
  ASSERT_EQ(noise.size(), 768u);
  const std::vector<int> ids = spm_ids("warm piano");
  // Rebuilds the probe's output before normalisation. With 3 ids, entries 0..2 hold them, 3..127
  // are 0, 128..130 are 0, 131..255 are 1 and the rest keep the initial 1.
  std::vector<float> raw(768, 1.0f);
  for (size_t k = 0; k < 128; ++k) {
    raw[k] = k < ids.size() ? static_cast<float>(ids[k]) : 0.0f;
    raw[128 + k] = k < ids.size() ? 0.0f : 1.0f;
  }
  std::vector<float> expected(768);
  // The noise goes onto the raw values and normalisation comes last. Normalising first would
  // change the proportion of noise to embedding and give another result.
  for (size_t k = 0; k < 768; ++k) expected[k] = raw[k] + static_cast<float>(noise[k]);
  expected = normalized(expected);

  // Two calls: the same noise each time.
  for (int call = 0; call < 2; ++call) {
    Embedding e{};
    ASSERT_TRUE(impl(*engine).encode_single_prompt("Warm Piano", e.data()));
    // The expected values come from this test's own arithmetic rather than the model's, so a small
    // tolerance is needed. ASSERT stops at the first mismatch instead of reporting up to 768.
    for (size_t k = 0; k < 768; ++k) ASSERT_NEAR(e[k], expected[k], 1e-6) << k;
  }
  // Skipping a mapper can leave a log line, so the empty log confirms that the mapper was really
  // used.
  EXPECT_TRUE(engine->get_logs().empty());
}

TEST_F(PromptEncoding, UnusableMapperFallsBackToThePlainEmbedding) {
  Embedding plain{};
  ASSERT_TRUE(impl(*load(false)).encode_single_prompt("warm", plain.data()));
  struct Case {
    const char* name;
    std::vector<uint8_t> model;  // empty: no mapper file
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"no mapper file", {}, {}},
      {"one input", fx::make_mapper(1), {"[MLXEngine] Mapper expects 2 inputs (embedding, noise); skipping mapper."}},
      {"wrong input size", fx::make_mapper(2, 512), {"[MLXEngine] Unexpected mapper input size; skipping mapper."}},
      {"wrong output size",
       fx::make_mapper_with_output(512),
       {"[MLXEngine] Unexpected mapper output size; skipping mapper."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case, or the one the fixture supplied. Removing a file that
    // does not exist is no error.
    std::filesystem::remove(res_.file("mapper.tflite"));
    if (!c.model.empty()) fx::write_file(res_.file("mapper.tflite"), c.model);
    auto engine = load(/*mapper=*/true);
    Embedding e{};
    ASSERT_TRUE(impl(*engine).encode_single_prompt("warm", e.data()));
    EXPECT_EQ(e, plain);
    // The whole log is compared: a missing file is passed over silently, while a mapper of the
    // wrong shape leaves exactly one line.
    EXPECT_EQ(engine->get_logs(), c.log);
  }
}

// ---- Audio ----------------------------------------------------------------------------

std::vector<float> clip(size_t count, float phase = 0.0f) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) {
    // Two sines with amplitudes 0.5 and 0.2 keep every sample within ±0.7. The phase shifts only
    // the slow one.
    v[i] = 0.5f * std::sin(0.01f * static_cast<float>(i) + phase) + 0.2f * std::sin(0.173f * static_cast<float>(i));
  }
  return v;
}

TEST_F(PromptEncoding, AudioClipIsCutOrPaddedToTheModelInput) {
  auto engine = load();
  const std::vector<float> full = clip(160000);
  Embedding reference{};
  // This internal call returns 0 on success and a negative code on failure, unlike the public
  // call, which returns a bool.
  ASSERT_EQ(impl(*engine).encode_audio_prompt(full, reference.data()), 0);
  double norm = 0;
  for (float v : reference) norm += static_cast<double>(v) * v;
  EXPECT_NEAR(norm, 1.0, 1e-5);
  // Checked before any further encoding, since each later call could add lines of its own.
  EXPECT_EQ(engine->get_logs(),
            (std::vector<std::string>{"[Quillon] Invoking audio preprocessor...", "[Quillon] Audio preprocessor done.",
                                      "[Quillon] Invoking music encoder...", "[Quillon] Music encoder done."}));

  // Longer: only the first 160,000 samples count.
  std::vector<float> longer = full;
  // The phase makes the tail start near 0.42 instead of 0, so letting any of it into the model
  // input would be likely to show in the embedding.
  const std::vector<float> tail = clip(40000, 1.0f);
  longer.insert(longer.end(), tail.begin(), tail.end());
  Embedding e{};
  ASSERT_EQ(impl(*engine).encode_audio_prompt(longer, e.data()), 0);
  EXPECT_EQ(e, reference);

  // Shorter: the same as the clip padded with zeros; the public call agrees.
  const std::vector<float> part = clip(50000);
  std::vector<float> padded_part = part;
  padded_part.resize(160000, 0.0f);
  Embedding short_e{}, padded_e{};
  ASSERT_TRUE(engine->encode_audio_embedding(part.data(), part.size(), short_e.data()));
  ASSERT_EQ(impl(*engine).encode_audio_prompt(padded_part, padded_e.data()), 0);
  EXPECT_EQ(short_e, padded_e);
  // Rules out that the two equal results above come from an encoder that ignores its samples.
  EXPECT_NE(short_e, reference);
}

TEST_F(PromptEncoding, AudioFailureCodes) {
  auto engine = load();
  Embedding out;
  out.fill(3.0f);
  EXPECT_EQ(impl(*engine).encode_audio_prompt({}, out.data()), -5);
  EXPECT_TRUE(engine->get_logs().empty());  // the models were not touched
  const std::vector<float> samples = clip(1000);
  // The three calls each break one argument: the count, the sample pointer, then the output
  // pointer.
  EXPECT_FALSE(engine->encode_audio_embedding(samples.data(), 0, out.data()));
  EXPECT_FALSE(engine->encode_audio_embedding(nullptr, 10, out.data()));
  EXPECT_FALSE(engine->encode_audio_embedding(samples.data(), samples.size(), nullptr));
  // The 3.0 filled in at the start is still there, so a failing call leaves the caller's buffer
  // alone.
  EXPECT_EQ(out[0], 3.0f);

  // A music encoder of the wrong size.
  fx::write_file(res_.file("music_encoder.tflite"), fx::make_music_encoder(512));
  auto wrong = load();
  ::testing::internal::CaptureStderr();
  // The encoder yields 512 floats of 4 bytes, 2048 in all, where 768 floats or 3072 bytes are
  // needed.
  EXPECT_EQ(impl(*wrong).encode_audio_prompt(samples, out.data()), -4);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[MLXEngine] Unexpected music_encoder output size: 2048 bytes, expected "
                     "3072\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(wrong->encode_audio_embedding(samples.data(), samples.size(), out.data()));
  EXPECT_EQ(out[0], 3.0f);

  // Audio models missing.
  std::filesystem::remove(res_.file("music_encoder.tflite"));
  auto missing = load();
  EXPECT_EQ(impl(*missing).encode_audio_prompt(samples, out.data()), -1);
  // Missing models are reported ahead of missing samples: the same empty clip gave -5 while the
  // models were loaded.
  EXPECT_EQ(impl(*missing).encode_audio_prompt({}, out.data()), -1);
  MLXEngine empty;
  EXPECT_EQ(MLXEngine::Impl::of(empty).encode_audio_prompt(samples, out.data()), -1);
  EXPECT_FALSE(MLXEngine::Impl::of(empty).encode_single_prompt("warm", out.data()));
  EXPECT_EQ(out[0], 3.0f);
}

}  // namespace
