// The prompt worker on generated models: statuses, published tokens, the raw
// override, caches, and requests that meet a running pass. A gate installed
// before the first request holds the worker right before an encoder runs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "style/mlx_engine.h"
#include "style/mlx_engine_impl.h"
#include "style/prompt_test_support.h"
#include "style/style_resources.h"

namespace {

using quillon::core::MLXEngine;
using tamboril::testing::EncodeGate;
using tamboril::testing::kStyleSubDir;
using tamboril::testing::StyleResources;
using tamboril::testing::wait_for_idle_worker;
namespace fx = tamboril::fixtures;
using Embedding = std::array<float, 768>;

// What get_tonalis_tokens returns after masking: all twelve style tokens set to -1.
const std::vector<int> kMasked(12, -1);

// Looks for a whole log line that is equal, not for a part of one.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The phase also changes the frequency of the second sine, so clips made with different phases
// differ along their whole length and not just by a shift.
std::vector<float> clip(size_t count, float phase) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) {
    v[i] = 0.4f * std::sin(0.013f * static_cast<float>(i) + phase) +
           0.3f * std::sin((0.2f + phase) * static_cast<float>(i));
  }
  return v;
}

// Records the statuses the worker hands to the completion callback.
struct Completions {
  // The callback runs on the worker while the test thread reads, so both go through this lock.
  std::mutex m;
  std::vector<int> statuses;
  // The engine keeps a callback that holds this object's address. The object must therefore stay
  // alive and in place for as long as a worker can still finish a pass.
  void install(MLXEngine& engine) {
    engine.set_prompt_completion_callback([this](int status) {
      std::lock_guard<std::mutex> lock(m);
      statuses.push_back(status);
    });
  }
  // Returns a copy made under the lock, so the caller can compare it while the worker goes on.
  std::vector<int> get() {
    std::lock_guard<std::mutex> lock(m);
    return statuses;
  }
};

class PromptWorker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(res_.spm_ok); }

  std::unique_ptr<MLXEngine> load(bool mapper = false) {
    return tamboril::testing::load_prompt_engine(res_.root.path(), kStyleSubDir, mapper);
  }

  // The tokens of one text alone, computed on the test thread (worker idle).
  static std::vector<int> tokens_of_text(MLXEngine& engine, const std::string& text) {
    // Calls the encoder directly instead of making a request, so slots, statuses and published
    // tokens stay as the worker left them and the result can serve as an independent expectation.
    Embedding e{};
    EXPECT_TRUE(MLXEngine::Impl::of(engine).encode_single_prompt(text, e.data()));
    std::vector<int> tokens;
    EXPECT_TRUE(engine.quantize_tonalis_embedding(e.data(), tokens));
    return tokens;
  }

  // The clip counterpart of tokens_of_text. Such direct encodings do not pass the gate, so they
  // leave its count unchanged.
  static std::vector<int> tokens_of_clip(MLXEngine& engine, const std::vector<float>& samples) {
    Embedding e{};
    EXPECT_TRUE(engine.encode_audio_embedding(samples.data(), samples.size(), e.data()));
    std::vector<int> tokens;
    EXPECT_TRUE(engine.quantize_tonalis_embedding(e.data(), tokens));
    return tokens;
  }

  StyleResources res_;
};

TEST_F(PromptWorker, TextRequestGoesThroughTheStatusesAndPublishes) {
  auto engine = load();
  EncodeGate gate(/*hold=*/1);
  gate.install(*engine);
  Completions done;
  done.install(*engine);
  ::testing::internal::CaptureStdout();
  engine->set_text_prompt("Warm Piano");
  // Once the arrival is seen, the worker stands still at the gate, and the statuses read next
  // cannot change under the test.
  ASSERT_TRUE(gate.wait_arrivals(1));
  // Mid-pass: the text encoder is about to run for slot 0.
  EXPECT_EQ(engine->get_text_encoder_status(), 1);
  // In these tests 0 means not started, 1 running, 2 done and 3 failed. The quantizer is still at
  // 0 because it works on the embedding that the held encoder has yet to produce.
  EXPECT_EQ(engine->get_quantizer_status(), 0);
  EXPECT_EQ(engine->get_prompt_status(0), 1);
  gate.release();
  // The capture has to stay open until the worker is idle, since the token line is printed from
  // the worker's pass.
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::vector<int> expected = tokens_of_text(*engine, "warm piano");
  EXPECT_EQ(engine->get_tonalis_tokens(), expected);
  EXPECT_EQ(engine->get_text_encoder_status(), 2);
  EXPECT_EQ(engine->get_quantizer_status(), 2);
  EXPECT_EQ(engine->get_prompt_status(0), 2);
  EXPECT_EQ(engine->get_prompt_status(1), 0);
  // The slot shows the text as it was requested, although the encoding uses the lower-cased form.
  EXPECT_EQ(engine->get_cached_text(0), "Warm Piano");
  EXPECT_EQ(engine->get_active_prompt_count(), 1);
  EXPECT_EQ(done.get(), std::vector<int>{2});
  // Every token is followed by a space, the last one included, so the expected line ends in a
  // space and then the newline.
  std::string line = "[Quillon] Combined Prompt (1) tokens: ";
  for (int t : expected) line += std::to_string(t) + " ";
  EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;

  const auto logs = engine->get_logs();
  for (const char* l :
       {"[Quillon] start_inference_thread_if_needed called.", "[Quillon] Starting new inference thread.",
        "[Quillon] fetch_tonalis_tokens started.", "[Quillon] fetch_tonalis_tokens success."}) {
    EXPECT_TRUE(contains(logs, l)) << l;
  }
}

TEST_F(PromptWorker, TextEmbeddingsAreCachedPerLoweredTextAndMapperSetting) {
  auto engine = load(/*mapper=*/false);
  // Without a hold count the gate lets the worker through and only counts how often an encoder is
  // about to run.
  EncodeGate gate;
  gate.install(*engine);
  ::testing::internal::CaptureStdout();
  engine->set_text_prompt("Warm Piano");
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  const std::vector<int> first = engine->get_tonalis_tokens();
  engine->set_text_prompt("warm piano");
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  // The second spelling is a cache hit: no new encoding takes place, yet the pass still publishes
  // its tokens and updates the text shown for the slot.
  EXPECT_EQ(gate.count(), 1);
  EXPECT_EQ(engine->get_tonalis_tokens(), first);
  EXPECT_EQ(engine->get_text_encoder_status(), 2);
  EXPECT_EQ(engine->get_cached_text(0), "warm piano");

  // The other mapper setting has its own cache: the text is encoded again,
  // and now goes through the mapper.
  engine->set_use_tonalis_mapper(true);
  engine->set_text_prompt("WARM PIANO");
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  EXPECT_EQ(gate.count(), 2);
  engine->set_use_tonalis_mapper(false);
  engine->set_text_prompt("warm piano");
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  // Switching the mapper off again finds the entry made at the start, so changing the setting does
  // not clear the other cache.
  EXPECT_EQ(gate.count(), 2);
  EXPECT_EQ(engine->get_tonalis_tokens(), first);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(PromptWorker, RawOverride) {
  // The space after the first comma is deliberate input: it must not stop the parsing.
  const std::string twelve = "tonalis:1, 2,3,4,5,6,7,8,9,10,11,1023";
  const std::vector<int> twelve_tokens = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1023};
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    bool applied;
    std::string line;
  };
  // Parsing stops at the first piece that is not a number, so "1,2,x,4,..." reports 2 tokens. The
  // value 5000 does parse, so that case reports all 12 and is turned down for its range instead.
  // The prefix is matched with its letter case, so "Tonalis:" prints no override message.
  const std::vector<Case> cases = {
      {"twelve numbers", {twelve}, true, "[Quillon] Using raw Tonalis overrides: 1 2 3 4 5 6 7 8 9 10 11 1023 \n"},
      {"the only non-empty text",
       {"", twelve, ""},
       true,
       "[Quillon] Using raw Tonalis overrides: 1 2 3 4 5 6 7 8 9 10 11 1023 \n"},
      {"eleven numbers",
       {"tonalis:1,2,3,4,5,6,7,8,9,10,11"},
       false,
       "[Quillon] Failed to parse tonalis override (found 11 tokens), falling back to text.\n"},
      {"a piece without a number",
       {"tonalis:1,2,x,4,5,6,7,8,9,10,11,12"},
       false,
       "[Quillon] Failed to parse tonalis override (found 2 tokens), falling back to text.\n"},
      {"a value outside the style tokens",
       {"tonalis:1,2,3,4,5,6,7,8,9,10,11,5000"},
       false,
       "[Quillon] Failed to parse tonalis override (found 12 tokens), falling back to text.\n"},
      {"upper-case prefix is a text", {"Tonalis:1,2,3,4,5,6,7,8,9,10,11,12"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine per case starts with empty caches, so a gate count of 0 can only mean that no
    // encoder was needed.
    auto engine = load();
    EncodeGate gate;
    gate.install(*engine);
    ::testing::internal::CaptureStdout();
    engine->set_text_prompts(c.texts, std::vector<float>(c.texts.size(), 1.0f));
    ASSERT_TRUE(wait_for_idle_worker(*engine));
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (!c.line.empty()) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    // The statuses reach 2 on both paths, even when an applied override means that neither the
    // encoder nor the quantizer has real work to do.
    EXPECT_EQ(engine->get_text_encoder_status(), 2);
    EXPECT_EQ(engine->get_quantizer_status(), 2);
    if (c.applied) {
      EXPECT_EQ(engine->get_tonalis_tokens(), twelve_tokens);
      EXPECT_EQ(gate.count(), 0);
      EXPECT_EQ(out.find("Combined Prompt"), std::string::npos);
    } else {
      EXPECT_EQ(gate.count(), 1);  // encoded as an ordinary text
      // After a failed parse the complete string, prefix and numbers included, is encoded as the
      // prompt.
      EXPECT_EQ(engine->get_tonalis_tokens(), tokens_of_text(*engine, c.texts[0]));
      EXPECT_EQ(engine->get_cached_text(0), c.texts[0]);
    }
  }
}

TEST_F(PromptWorker, OverrideWinsOverAnAudioPrompt) {
  auto engine = load();
  EncodeGate gate(/*hold=*/1);
  gate.install(*engine);
  ::testing::internal::CaptureStdout();
  engine->set_text_prompt("warm");  // held before its encoder runs
  ASSERT_TRUE(gate.wait_arrivals(1));
  const std::vector<float> samples = clip(20000, 0.3f);
  // Both requests arrive while the first pass is held, so the pass that follows finds the clip and
  // the override together and has to choose between them.
  engine->set_audio_prompt_samples(0, "clip", samples.data(), samples.size());
  engine->set_text_prompt("tonalis:5,5,5,5,5,5,5,5,5,5,5,5");
  gate.release();
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  ::testing::internal::GetCapturedStdout();
  // The one arrival is "warm" from the first pass.
  EXPECT_EQ(gate.count(), 1);  // the clip was never encoded
  EXPECT_EQ(engine->get_tonalis_tokens(), std::vector<int>(12, 5));
}

TEST_F(PromptWorker, MaskDuringAPassWins) {
  auto engine = load();
  EncodeGate gate(1);
  gate.install(*engine);
  ::testing::internal::CaptureStdout();
  engine->set_text_prompt("deep bass");
  ASSERT_TRUE(gate.wait_arrivals(1));
  engine->set_tonalis_tokens_masked();
  // The mask shows at once, without waiting for the running pass.
  EXPECT_EQ(engine->get_tonalis_tokens(), kMasked);
  gate.release();
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  ::testing::internal::GetCapturedStdout();
  // The held pass finished after the mask was set, and its result must not replace it.
  EXPECT_EQ(engine->get_tonalis_tokens(), kMasked);
  // Masking neither cancels the encoder run already under way nor starts another pass.
  EXPECT_EQ(gate.count(), 1);
}

TEST_F(PromptWorker, QuickRequestsServeTheFirstAndTheLatest) {
  auto engine = load();
  EncodeGate gate(1);
  gate.install(*engine);
  ::testing::internal::CaptureStdout();
  engine->set_text_prompt("first");
  ASSERT_TRUE(gate.wait_arrivals(1));
  // Only one request waits at a time: "third" takes the place of "second" before any pass has
  // picked that up.
  engine->set_text_prompt("second");
  engine->set_text_prompt("third");
  EXPECT_TRUE(contains(engine->get_logs(), "[Quillon] Thread already running, returning."));
  gate.release();
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  ::testing::internal::GetCapturedStdout();
  // One encoding for "first" and one for "third". A count of 3 would mean that "second" was served
  // as well.
  EXPECT_EQ(gate.count(), 2);
  EXPECT_EQ(engine->get_cached_text(0), "third");
  EXPECT_EQ(engine->get_tonalis_tokens(), tokens_of_text(*engine, "third"));
}

TEST_F(PromptWorker, NewClipDuringAPassIsEncodedByTheNextPass) {
  auto engine = load();
  EncodeGate gate(1);
  gate.install(*engine);
  ::testing::internal::CaptureStdout();
  const std::vector<float> a = clip(30000, 0.1f), b = clip(30000, 0.9f);
  // The worker is stopped with clip a already chosen for encoding, the moment at which a newly set
  // clip b could be lost or marked as done by mistake.
  engine->set_audio_prompt_samples(0, "clip a", a.data(), a.size());
  ASSERT_TRUE(gate.wait_arrivals(1));
  engine->set_audio_prompt_samples(0, "clip b", b.data(), b.size());
  gate.release();
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(gate.count(), 2);
  EXPECT_EQ(engine->get_cached_text(0), "clip b");
  Embedding stored{}, expected{};
  // If the first pass had stored its result over the newer clip, this would return the embedding
  // of clip a.
  ASSERT_TRUE(engine->get_audio_embedding(0, stored.data()));
  ASSERT_TRUE(engine->encode_audio_embedding(b.data(), b.size(), expected.data()));
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(engine->get_tonalis_tokens(), tokens_of_clip(*engine, b));
  EXPECT_EQ(engine->get_prompt_status(0), 2);

  // An unchanged clip is not encoded again when a text request follows; the
  // audio keeps slot 0 and the text takes its place only in slot 1.
  ::testing::internal::CaptureStdout();
  engine->set_text_prompts({"warm", "soft strings"}, {1.0f, 1.0f});
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  ::testing::internal::GetCapturedStdout();
  // The count was 2 before this request, and the direct encodings in between did not raise it.
  // "warm" is not encoded either, because the audio occupies its slot.
  EXPECT_EQ(gate.count(), 3);  // "soft strings" only
  EXPECT_EQ(engine->get_cached_text(0), "clip b");
  EXPECT_EQ(engine->get_cached_text(1), "soft strings");
  EXPECT_EQ(engine->get_active_prompt_count(), 2);
}

TEST_F(PromptWorker, WeightsFallBackToTheFirstValidSlot) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Zero, negative, NaN and absent weights are all unusable. With no usable weight left, slot 0
  // alone decides the tokens.
  for (const std::vector<float>& weights :
       {std::vector<float>{0.0f, -1.0f}, std::vector<float>{nan, 0.0f}, std::vector<float>{}}) {
    auto engine = load();
    ::testing::internal::CaptureStdout();
    engine->set_text_prompts({"jazz drums", "lofi beats"}, weights);
    ASSERT_TRUE(wait_for_idle_worker(*engine));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(engine->get_tonalis_tokens(), tokens_of_text(*engine, "jazz drums"));
    // Both slots still count as active, although only the first one shaped the result.
    EXPECT_EQ(engine->get_active_prompt_count(), 2);
  }
  // Weights 0 and 2: the second slot alone.
  auto engine = load();
  ::testing::internal::CaptureStdout();
  // The weight is 2 rather than 1 to show that the size of a single usable weight does not affect
  // the tokens.
  engine->set_text_prompts({"jazz drums", "lofi beats"}, {0.0f, 2.0f});
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(engine->get_tonalis_tokens(), tokens_of_text(*engine, "lofi beats"));
}

TEST_F(PromptWorker, EmptyTextPublishesTheEmptyTextTokens) {
  auto engine = load();
  ::testing::internal::CaptureStdout();
  engine->set_text_prompt("");
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Quillon] Combined Prompt (1) tokens: "), std::string::npos);
  EXPECT_EQ(engine->get_tonalis_tokens(), tokens_of_text(*engine, ""));
  EXPECT_EQ(engine->get_cached_text(0), "");
  // The slot itself counts as empty and stays at 0, while the quantizer reaches 2 because tokens
  // are published all the same.
  EXPECT_EQ(engine->get_prompt_status(0), 0);
  EXPECT_EQ(engine->get_quantizer_status(), 2);
}

TEST_F(PromptWorker, FailingClipStaysFailedWhileTheEmptyTextStandsIn) {
  // An encoder with 512 outputs loads but makes each clip encoding fail with -4, which is the code
  // shown in the slot's text below.
  fx::write_file(res_.file("music_encoder.tflite"), fx::make_music_encoder(512));
  auto engine = load();
  EncodeGate gate;
  gate.install(*engine);
  const std::vector<float> samples = clip(16000, 0.5f);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  engine->set_audio_prompt_samples(0, "clip", samples.data(), samples.size());
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(engine->get_tonalis_tokens(), tokens_of_text(*engine, ""));
  EXPECT_EQ(engine->get_cached_text(0), "Err: -4");
  EXPECT_EQ(engine->get_prompt_status(0), 3);
  EXPECT_EQ(engine->get_quantizer_status(), 2);

  // The clip is retried by the next pass rather than taken as valid.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // This request brings no new clip, so a second arrival at the gate can only come from retrying
  // the failed one.
  engine->set_text_prompt("warm");
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  // The audio keeps slot 0 (text 0 does not take it): the clip is encoded
  // again and fails again; the empty text stands in once more.
  EXPECT_EQ(gate.count(), 2);
  EXPECT_EQ(engine->get_cached_text(0), "Err: -4");
  EXPECT_EQ(engine->get_tonalis_tokens(), tokens_of_text(*engine, ""));
}

TEST_F(PromptWorker, AudioEmbeddingSetters) {
  auto engine = load();
  Embedding e{};
  // Repeats -2, -1, 0, 1, 2, which is far from unit length, so the norm check below shows that the
  // setter normalises.
  for (size_t k = 0; k < e.size(); ++k) e[k] = static_cast<float>(k % 5) - 2.0f;
  engine->set_audio_embedding(2, e.data());
  // Slots 6 and -1 are out of range and are ignored without an error or a log line.
  engine->set_audio_embedding(6, e.data());
  engine->set_audio_embedding(-1, e.data());
  Embedding got{};
  ASSERT_TRUE(engine->get_audio_embedding(2, got.data()));
  // A null output is allowed and just asks whether the slot holds an embedding.
  EXPECT_TRUE(engine->get_audio_embedding(2, nullptr));
  double norm = 0;
  for (size_t k = 0; k < e.size(); ++k) norm += static_cast<double>(got[k]) * got[k];
  EXPECT_NEAR(norm, 1.0, 1e-5);
  // Entries 0 and 3 were set to -2 and 1. Normalisation changes both by the same factor, so their
  // ratio stays -2.
  EXPECT_NEAR(got[0] / got[3], -2.0f, 1e-5);
  EXPECT_EQ(engine->get_cached_text(2), "audio");
  EXPECT_FALSE(engine->get_audio_embedding(6, got.data()));
  EXPECT_FALSE(engine->get_audio_embedding(0, got.data()));
  EXPECT_TRUE(engine->get_logs().empty());  // no request, no worker

  // The next pass uses the slot as it is.
  ::testing::internal::CaptureStdout();
  // The text is empty, so the embedding in slot 2 is the only thing that can shape the tokens.
  engine->set_text_prompts({""}, {});
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  ::testing::internal::GetCapturedStdout();
  std::vector<int> expected;
  // Relies on got still holding the embedding of slot 2, so the two failed reads above must not
  // have written to it.
  ASSERT_TRUE(engine->quantize_tonalis_embedding(got.data(), expected));
  EXPECT_EQ(engine->get_tonalis_tokens(), expected);
  EXPECT_EQ(engine->get_prompt_status(2), 2);

  // A null embedding clears the slot together with its text.
  engine->set_audio_embedding(2, nullptr);
  EXPECT_FALSE(engine->get_audio_embedding(2, got.data()));
  EXPECT_EQ(engine->get_cached_text(2), "");
}

TEST_F(PromptWorker, NamedCentroidsAndComponentsOfTheStyleData) {
  auto engine = load();
  auto& impl = MLXEngine::Impl::of(*engine);
  std::vector<float> centroid(768), component(768, 0.0f);
  // The squares average about a half, so their sum is near 768 * 0.5 / 400 = 0.96 and the centroid
  // has roughly unit length, like an ordinary embedding.
  for (size_t k = 0; k < 768; ++k) centroid[k] = std::cos(0.05f * static_cast<float>(k)) / 20.0f;
  component[5] = 1.0f;
  {
    // Fills the style data by hand under the engine's own mutex. The block ends before the request
    // is made, so the lock is free again when the worker needs it.
    std::lock_guard<std::mutex> lock(impl.prompt_mutex_);
    impl.pca_loaded_ = true;
    impl.pca_centroids_["jazz"] = centroid;
    impl.pca_components_ = {component, component};
    // One offset per component. Both components are 1 at index 5 and 0 elsewhere, so together they
    // add 0.25 * 1 + 0 * 1 = 0.25 there.
    impl.pca_offsets_ = {0.25f, 0.0f};
  }
  ::testing::internal::CaptureStdout();
  engine->set_text_prompt(":Jazz");
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Quillon] Loaded custom named centroid 'jazz' into slot 0\n"), std::string::npos) << out;
  // A centroid that was found shows its lower-cased name, while the unknown ":Blues" further down
  // keeps its spelling like any other text.
  EXPECT_EQ(engine->get_cached_text(0), ":jazz");
  std::vector<float> combined = centroid;
  combined[5] += 0.25f;
  std::vector<int> expected;
  ASSERT_TRUE(engine->quantize_tonalis_embedding(combined.data(), expected));
  EXPECT_EQ(engine->get_tonalis_tokens(), expected);

  // An unknown name is an ordinary text.
  ::testing::internal::CaptureStdout();
  engine->set_text_prompt(":Blues");
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Quillon] Custom named centroid 'blues' not found in corpus\n"), std::string::npos) << out;
  EXPECT_EQ(engine->get_cached_text(0), ":Blues");
  EXPECT_EQ(engine->get_prompt_status(0), 2);
}

TEST_F(PromptWorker, ExceptionInAPassEndsTheWorker) {
  auto engine = load();
  auto& impl = MLXEngine::Impl::of(*engine);
  Completions done;
  done.install(*engine);
  std::atomic<int> calls{0};
  // The hook runs on the worker right before an encoder, so throwing from it acts like a failing
  // encoder. The first call throws a std::exception and the second a plain int, which reaches both
  // ways of handling it. From the third call on, it lets the encoder run.
  impl.before_slot_encode_ = [&](int) {
    if (++calls == 1) throw std::runtime_error("encoder exploded");
    if (calls == 2) throw 42;
  };
  engine->set_text_prompt("warm");
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  EXPECT_EQ(engine->get_text_encoder_status(), 3);
  EXPECT_EQ(engine->get_quantizer_status(), 3);
  EXPECT_TRUE(contains(engine->get_logs(), "[Quillon] Inference thread died with exception: encoder exploded"));
  // The failed pass left no cached embedding, so the same text gets to the hook again.
  engine->set_text_prompt("warm");
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  EXPECT_TRUE(contains(engine->get_logs(), "[Quillon] Inference thread died with unknown exception"));
  // A later request starts a new worker that serves it.
  ::testing::internal::CaptureStdout();
  engine->set_text_prompt("warm");
  ASSERT_TRUE(wait_for_idle_worker(*engine));
  ::testing::internal::GetCapturedStdout();
  // The callback also runs for a pass that ended in an exception, with status 3, so whoever waits
  // for completion is not left hanging.
  EXPECT_EQ(done.get(), (std::vector<int>{3, 3, 2}));
  EXPECT_EQ(engine->get_tonalis_tokens(), tokens_of_text(*engine, "warm"));
}

// ---- Lifetime ----------------------------------------------------------------------------

TEST_F(PromptWorker, DestructionWithAWorkerMidPassDoesNotServeTheQueuedRequest) {
  auto engine = load();
  // Taken before the other thread resets the pointer. The reference stays usable during the
  // polling because the held worker keeps the destructor from finishing.
  auto& impl = MLXEngine::Impl::of(*engine);
  EncodeGate gate(1);
  gate.install(*engine);
  Completions done;
  done.install(*engine);
  ::testing::internal::CaptureStdout();
  engine->set_text_prompt("first");
  ASSERT_TRUE(gate.wait_arrivals(1));
  engine->set_text_prompt("queued");
  // The destructor blocks until the worker ends, and the worker waits for the gate. Destroying the
  // engine on this thread would leave nobody to release it.
  std::thread destroyer([&engine] { engine.reset(); });
  // The destructor has withdrawn the queued request; it now waits for the worker.
  for (;;) {
    // The lock is dropped at the end of each round, which gives the destructor the chance to take
    // it and withdraw the request.
    std::lock_guard<std::mutex> lock(impl.prompt_mutex_);
    if (!impl.pending_) break;
  }
  EXPECT_TRUE(done.get().empty());
  gate.release();
  destroyer.join();
  ::testing::internal::GetCapturedStdout();
  // Released only after the withdrawal, the worker finds nothing more to do: "queued" never
  // reaches an encoder.
  EXPECT_EQ(gate.count(), 1);
  // The pass that was already running is completed and reported rather than cut off.
  EXPECT_EQ(done.get(), std::vector<int>{2});
}

TEST_F(PromptWorker, MoveAssignmentWaitsForTheRunningWorker) {
  auto engine = load();
  // Refers to the state that the assignment is about to replace, so it may be used only while the
  // worker is still held.
  auto& impl = MLXEngine::Impl::of(*engine);
  EncodeGate gate(1);
  gate.install(*engine);
  Completions done;
  done.install(*engine);
  ::testing::internal::CaptureStdout();
  engine->set_text_prompt("first");
  ASSERT_TRUE(gate.wait_arrivals(1));
  engine->set_text_prompt("queued");
  std::atomic<bool> assigned{false};
  // Needs no lock: the other thread writes it and this one reads it only after the join. The flag
  // above is atomic because it is read while that thread runs.
  std::vector<int> statuses_when_assigned;
  std::thread assigner([&] {
    *engine = MLXEngine();
    // Copied right after the assignment returns. If that did not wait for the worker, the status 2
    // could still be missing here.
    statuses_when_assigned = done.get();
    assigned = true;
  });
  for (;;) {
    std::lock_guard<std::mutex> lock(impl.prompt_mutex_);
    if (!impl.pending_) break;
  }
  EXPECT_FALSE(assigned.load());  // the worker is still held
  gate.release();
  assigner.join();
  ::testing::internal::GetCapturedStdout();
  // The old worker had ended (callback included) before the assignment returned.
  EXPECT_EQ(statuses_when_assigned, std::vector<int>{2});
  EXPECT_EQ(gate.count(), 1);
  // The engine is the new, empty one.
  EXPECT_EQ(engine->get_text_encoder_status(), 0);
  EXPECT_EQ(engine->get_cached_text(0), "");
}

}  // namespace
