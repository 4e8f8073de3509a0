// init_assets over generated resource folders.
#include <gtest/gtest.h>

#include <sentencepiece_processor.h>

#include <algorithm>
#include <filesystem>

#include "style/mlx_engine.h"
#include "style/mlx_engine_impl.h"
#include "style/style_resources.h"

namespace {

using quillon::core::MLXEngine;
using tamboril::testing::kStyleSubDir;
using tamboril::testing::StyleResources;
namespace fx = tamboril::fixtures;

// The line must match in full, so an expected entry carries no trailing newline, and a log line
// with extra text after it does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Keeps the first third of the bytes, rounded down: a file of 1000 bytes is cut to 333. The file
// has to exist, since both filesystem calls throw on a missing path.
void truncate_file(const std::string& path) {
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 3);
}

// Also with every model written as a converter writes it by default, its
// batch dimension free: the models run at their static shape.
TEST(EngineAssets, LoadsEverythingFromAFullFolder) {
  for (const fx::Batch batch : {fx::Batch::Static, fx::Batch::Dynamic}) {
    SCOPED_TRACE(batch == fx::Batch::Static ? "static batch" : "free batch");
    StyleResources res(true, true, 1, batch);
    ASSERT_TRUE(res.spm_ok);
    MLXEngine engine;
    // The capture has to end before an ASSERT can leave the test, because gtest allows one stderr
    // capturer at a time. So the result goes into ok and is asserted after the text is fetched,
    // which also lets a failure print that text.
    testing::internal::CaptureStderr();
    const bool ok = engine.init_assets(res.root.path().c_str(), kStyleSubDir);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << err;
    EXPECT_TRUE(engine.has_tonalis_codebooks());
    // Rules out the engine's prefix and the word "Failed" rather than all output, so an unrelated
    // line that a library writes to stderr does not fail the test.
    EXPECT_EQ(err.find("[MLXEngine]"), std::string::npos) << err;
    EXPECT_EQ(err.find("Failed"), std::string::npos) << err;

    const auto logs = engine.get_logs();
    const std::vector<std::string> expected = {
        "[MLXEngine] init_assets called. dir=" + res.root.path() + ", sub=tonalis",
        "[MLXEngine] Loading tokenizer from: " + res.file("spm.model"),
        "[MLXEngine] Loading text encoder from: " + res.file("text_encoder.tflite"),
        "[MLXEngine] Loading quantizer from: " + res.file("pretrained_vector_quantizer.tflite"),
        "[MLXEngine] Extracted Tonalis RVQ codebooks from quantizer.",
        "[MLXEngine] Loading mapper from: " + res.file("mapper.tflite"),
        "[MLXEngine] Loaded mapper.tflite",
        "[MLXEngine] Loaded audio_preprocessor.tflite",
        "  Input 0: dims=2 [1 160000 ], type=1",
        "  Output 0: dims=2 [1 1600 ], type=1",
        "[MLXEngine] Loaded music_encoder.tflite",
        "  Input 0: dims=2 [1 1600 ], type=1",
        "  Output 0: dims=2 [1 768 ], type=1",
    };
    // Comparing whole vectors pins the order of the load steps and rules out extra lines, which
    // single lookups with contains would miss. Both batch kinds must log the same shapes, with 1
    // as the leading dimension.
    EXPECT_EQ(logs, expected);
    // The quantizer runs.
    std::vector<float> e(768, 0.5f);
    // Starts empty, so the 12 tokens counted below must come from the call.
    std::vector<int> tokens;
    EXPECT_TRUE(engine.quantize_tonalis_embedding(e.data(), tokens));
    EXPECT_EQ(tokens.size(), 12u);
  }
}

TEST(EngineAssets, RequiredFilesAloneAreEnough) {
  // The mapper and the two audio models are absent here; init_assets must still succeed and merely
  // report them.
  StyleResources res(/*with_optional=*/false);
  ASSERT_TRUE(res.spm_ok);
  MLXEngine engine;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(engine.init_assets(res.root.path().c_str(), kStyleSubDir));
  const std::string err = testing::internal::GetCapturedStderr();
  // The newline directly after the path is part of the match: an absent file is reported without a
  // reason, whereas a truncated one gets ": model file is corrupt" in that place.
  EXPECT_NE(err.find("Failed to load audio_preprocessor.tflite from " + res.file("audio_preprocessor.tflite") + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Failed to load music_encoder.tflite from " + res.file("music_encoder.tflite") + "\n"),
            std::string::npos)
      << err;
  // The audio models' failure lines carry no "[MLXEngine]" prefix, unlike those of the tokenizer,
  // the text encoder and the quantizer.
  EXPECT_EQ(err.find("[MLXEngine] Failed to load audio"), std::string::npos);
  const auto logs = engine.get_logs();
  // The three escaped bytes are the UTF-8 form of an em dash. The comparison is by bytes, so the
  // engine has to write the same encoding.
  EXPECT_TRUE(contains(logs, "[MLXEngine] mapper.tflite not found at " + res.file("mapper.tflite") +
                                 " \xE2\x80\x94 text embedding refinement disabled."));
  // The audio-model failures go to standard error only.
  for (const auto& line : logs) EXPECT_EQ(line.find("audio_preprocessor"), std::string::npos);
  EXPECT_TRUE(engine.has_tonalis_codebooks());
}

TEST(EngineAssets, MissingTokenizerFailsWithTheStatusText) {
  StyleResources res(true, /*with_spm=*/false);
  // Loading the same absent path through the library yields its own status text, so the test does
  // not depend on how sentencepiece words the error.
  sentencepiece::SentencePieceProcessor probe;
  const std::string status = probe.Load(res.file("spm.model")).ToString();
  ASSERT_FALSE(status.empty());
  MLXEngine engine;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(engine.init_assets(res.root.path().c_str(), kStyleSubDir));
  const std::string err = testing::internal::GetCapturedStderr();
  // Having no newline, this one string serves both checks: as a substring of stderr and as a
  // complete log entry.
  const std::string line = "[MLXEngine] Failed to load SPM tokenizer from " + res.file("spm.model") + ": " + status;
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_TRUE(contains(engine.get_logs(), line));
}

// One model to truncate and what init_assets should make of it. A null text means that this output
// is not checked for the file.
struct Damage {
  const char* file;
  // False for the text encoder and the quantizer, without which init_assets fails; true for the
  // mapper and the two audio models, whose loss it tolerates.
  bool expected_result;
  // Ends with a newline where given, because stderr is searched as one text; log_line has to equal
  // a whole entry and so has none.
  const char* stderr_line;  // "%s" stands for the file's path
  const char* log_line;     // the same
};

// A truncated model is "not loaded", never a crash, and the lines say why:
// the file is there but corrupt, not missing.
TEST(EngineAssets, TruncatedModelsCountAsNotLoaded) {
  const std::vector<Damage> cases = {
      {"text_encoder.tflite", false, "[MLXEngine] Failed to load text encoder model from %s: model file is corrupt\n",
       "[MLXEngine] Failed to load text encoder model from %s: model file is corrupt"},
      {"pretrained_vector_quantizer.tflite", false,
       "[MLXEngine] Failed to load quantizer model from %s: model file is corrupt\n",
       "[MLXEngine] Failed to load quantizer model from %s: model file is corrupt"},
      {"mapper.tflite", true, nullptr,
       "[MLXEngine] Failed to load mapper.tflite from %s: model file is corrupt \xE2\x80\x94 text embedding "
       "refinement disabled."},
      {"audio_preprocessor.tflite", true, "Failed to load audio_preprocessor.tflite from %s: model file is corrupt\n",
       nullptr},
      {"music_encoder.tflite", true, "Failed to load music_encoder.tflite from %s: model file is corrupt\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A new folder for each case, so that just one model is damaged at a time and the result can
    // be traced to it.
    StyleResources res;
    ASSERT_TRUE(res.spm_ok);
    truncate_file(res.file(c.file));
    MLXEngine engine;
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine.init_assets(res.root.path().c_str(), kStyleSubDir), c.expected_result);
    const std::string err = testing::internal::GetCapturedStderr();
    // Needs a non-null text that contains "%s": building a string from null is undefined, and
    // replace throws when find returns npos. This is why the calls sit behind the null checks.
    const auto with_path = [&](const char* text) {
      std::string line = text;
      line.replace(line.find("%s"), 2, res.file(c.file));
      return line;
    };
    if (c.stderr_line) {
      EXPECT_NE(err.find(with_path(c.stderr_line)), std::string::npos) << err;
    }
    const auto logs = engine.get_logs();
    if (c.log_line) {
      EXPECT_TRUE(contains(logs, with_path(c.log_line)));
    }
    // Looks through the whole log: a damaged file must not be reported with the message for an
    // absent one.
    for (const auto& line : logs) EXPECT_EQ(line.find("not found"), std::string::npos) << line;
  }
}

TEST(EngineAssets, QuantizerWithoutCodebooksStillLoads) {
  StyleResources res;
  ASSERT_TRUE(res.spm_ok);
  fx::QuantizerOptions q;
  // Overwrites the good quantizer with one whose codebooks cannot be extracted although the model
  // itself loads and runs. This separates the two uses of the file: quantizing keeps working while
  // has_tonalis_codebooks turns false.
  q.bad_bias_level = 2;
  fx::write_file(res.file("pretrained_vector_quantizer.tflite"), fx::make_quantizer(q));
  MLXEngine engine;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(engine.init_assets(res.root.path().c_str(), kStyleSubDir));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "[MLXEngine] Could not extract Tonalis RVQ codebooks from " +
                           res.file("pretrained_vector_quantizer.tflite") + "; token dequantization disabled.";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_TRUE(contains(engine.get_logs(), line));
  EXPECT_FALSE(engine.has_tonalis_codebooks());
  // Quantisation still works without codebooks.
  std::vector<float> e(768, 0.5f);
  std::vector<int> tokens;
  EXPECT_TRUE(engine.quantize_tonalis_embedding(e.data(), tokens));
  EXPECT_EQ(tokens.size(), 12u);
}

// unload releases every asset, on an engine that loaded nothing as well as
// on one that loaded everything; the engine then loads again.
TEST(EngineAssets, UnloadReleasesEverythingAndTheEngineLoadsAgain) {
  StyleResources res;
  ASSERT_TRUE(res.spm_ok);
  // Works on Impl directly, because the test inspects the asset pointers themselves.
  MLXEngine::Impl impl;
  impl.unload();  // nothing loaded yet
  EXPECT_EQ(impl.quantizer_, nullptr);
  ASSERT_TRUE(impl.init_assets(res.root.path().c_str(), kStyleSubDir));
  // These have to hold before the unload; otherwise the null checks after it would also pass for
  // assets that had never been loaded.
  ASSERT_NE(impl.quantizer_, nullptr);
  ASSERT_NE(impl.music_encoder_, nullptr);
  ASSERT_FALSE(impl.rvq_codebooks_.empty());
  impl.unload();
  EXPECT_EQ(impl.sp_processor_, nullptr);
  EXPECT_EQ(impl.text_encoder_, nullptr);
  EXPECT_EQ(impl.quantizer_, nullptr);
  EXPECT_EQ(impl.mapper_, nullptr);
  EXPECT_EQ(impl.audio_preprocessor_, nullptr);
  EXPECT_EQ(impl.music_encoder_, nullptr);
  EXPECT_TRUE(impl.rvq_codebooks_.empty());
  std::vector<float> e(768, 0.5f);
  std::vector<int> tokens;
  // With the quantizer released, the call must report failure instead of running it.
  EXPECT_FALSE(impl.quantize_embedding(e.data(), tokens));
  impl.unload();  // twice is harmless
  ASSERT_TRUE(impl.init_assets(res.root.path().c_str(), kStyleSubDir));
  EXPECT_TRUE(impl.quantize_embedding(e.data(), tokens));
  EXPECT_EQ(tokens.size(), 12u);
}

TEST(EngineAssets, SuccessResetsTheTokensToPiano) {
  StyleResources res;
  ASSERT_TRUE(res.spm_ok);
  MLXEngine::Impl impl;
  // Filled with a value that is not a default, so the piano tokens found afterwards must have been
  // written by init_assets.
  impl.tonalis_tokens_.assign(12, -1);
  ASSERT_TRUE(impl.init_assets(res.root.path().c_str(), kStyleSubDir));
  EXPECT_EQ(impl.tonalis_tokens_, std::vector<int>(quillon::core::kDefaultTonalisTokensPiano.begin(),
                                                   quillon::core::kDefaultTonalisTokensPiano.end()));
  // A second call replaces everything loaded by the first.
  impl.tonalis_tokens_.assign(12, 5);
  ASSERT_TRUE(impl.init_assets(res.root.path().c_str(), kStyleSubDir));
  EXPECT_EQ(impl.tonalis_tokens_[0], 325);
  EXPECT_NE(impl.quantizer_, nullptr);
  // Exactly one set of codebooks: a second load that appended to the first would double the size.
  EXPECT_EQ(impl.rvq_codebooks_.size(), quillon::core::kRvqCodebookFloats);
}

}  // namespace
