// Prefill through the echo stand-in and the codec encoder stand-in: the
// forced rows each step received (read back from the collected audio), the
// progress lines, the encoder window and trims, silence, and the failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "style/generation_test_support.h"
#include "support/captured_output.h"

namespace {

using quillon::core::MLXEngine;
using tamboril::testing::Captured;
using tamboril::testing::contains;
using tamboril::testing::EchoFrame;
using tamboril::testing::flat_tokens;
using tamboril::testing::Frame;
using tamboril::testing::generate;
using tamboril::testing::GenerationFixtures;
using tamboril::testing::read_echo;

constexpr const char* kOptionA = "QUILLON_PREFILL_OPTION_A";

// Sets or clears the prefill option for one scope.
class OptionA {
 public:
  // Null and an empty string differ: null removes the variable, "" leaves it set with no text, and
  // the tests expect these to give different step counts.
  explicit OptionA(const char* value) {
    if (value) {
      setenv(kOptionA, value, 1);
    } else {
      unsetenv(kOptionA);
    }
  }
  // The variable is removed, not put back to an earlier value, so these scopes should not be
  // nested.
  ~OptionA() { unsetenv(kOptionA); }
  // A copy's destructor would clear the variable while the first object's scope still needs it.
  OptionA(const OptionA&) = delete;
  OptionA& operator=(const OptionA&) = delete;
};

// Collects what the engine reports during a prefill, line by line. The function from fn() holds a
// pointer to this object, so the object must stay in place and outlive the call it is passed to.
struct Progress {
  std::vector<std::string> lines;
  MLXEngine::ProgressFn fn() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  std::vector<std::string> percents() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // rfind with position 0 tests for a prefix. The prefix is 11 characters long with its space,
      // so "[PROGRESS] 45" gives "45".
      if (l.rfind("[PROGRESS] ", 0) == 0) out.push_back(l.substr(11));
    }
    return out;
  }
  // The whole line has to match; a line that merely contains the text does not count.
  bool has(const std::string& line) const {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
};

// The echo frames of collected prefill audio.
std::vector<EchoFrame> collected(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<EchoFrame> out;
  // Each frame takes 1920 samples per channel and an incomplete tail is ignored: 3840 samples give
  // two frames, 3839 give one. `right` must be at least as long as `left`, since only `left` is
  // checked.
  for (size_t at = 0; at + 1920 <= left.size(); at += 1920) out.push_back(read_echo(&left[at], &right[at]));
  return out;
}

// Codes of token frame t: 10 t + k.
std::vector<int> frame_codes(int t) {
  std::vector<int> c;
  for (int k = 0; k < 12; ++k) c.push_back(10 * t + k);
  return c;
}

// Frames follow each other with 12 codes each, the flat layout handed to
// prefill_state_from_tokens. For n = 3 there are 36 values, and frame 2 starts at index 24 with
// code 20.
std::vector<int> token_frames(int n) {
  std::vector<int> all;
  for (int t = 0; t < n; ++t) {
    const auto c = frame_codes(t);
    all.insert(all.end(), c.begin(), c.end());
  }
  return all;
}

// Interleaved stereo whose frame f holds the constant left(f) and right(f).
std::vector<float> stereo(long long pairs, float (*left)(long long), float (*right)(long long)) {
  std::vector<float> out(static_cast<size_t>(pairs) * 2);
  for (long long i = 0; i < pairs; ++i) {
    // Integer division gives the frame: pairs 0 to 1919 use frame 0 and pair 1920 starts frame 1.
    // The levels are plain function pointers, so lambdas passed here cannot capture.
    out[static_cast<size_t>(2 * i)] = left(i / 1920);
    out[static_cast<size_t>(2 * i + 1)] = right(i / 1920);
  }
  return out;
}

// The codec stand-in's codes for a frame with level 0 `a`, level 1 `b` at index f.
std::vector<int> codec_codes(int a, int b, int f) {
  std::vector<int> c = {a, b, f};
  // The remaining levels follow from `a` and wrap at 1024: a = 50 gives 53 to 61, and a = 1020
  // gives 0 at k = 4.
  for (int k = 3; k < 12; ++k) c.push_back((a + k) % 1024);
  return c;
}

// `n` must not exceed the size of `v`; it is not checked.
std::vector<int> head(const std::vector<int>& v, size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)};
}

class Prefill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures_ = new GenerationFixtures(); }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  // A value inherited from the surrounding environment would change the step counts, so each test
  // starts with the option unset.
  void SetUp() override { unsetenv(kOptionA); }

  static std::unique_ptr<MLXEngine> loaded(const std::string& name, const std::string& encoder = "") {
    auto engine = std::make_unique<MLXEngine>();
    Captured out, err(true);
    EXPECT_TRUE(engine->load_model(fixtures_->model(name).c_str())) << err.take();
    // An empty encoder name leaves the engine without an encoder, which the failure cases need.
    if (!encoder.empty()) {
      EXPECT_TRUE(engine->load_prefill_model(fixtures_->encoder(encoder).c_str(), "ignored"));
    }
    // Reading the logs also empties them, so the loading lines are gone before the test starts.
    engine->get_logs();
    return engine;
  }

  static GenerationFixtures* fixtures_;
};

GenerationFixtures* Prefill::fixtures_ = nullptr;

TEST_F(Prefill, EachStepIsForcedToItsTokenFrameAndTheLastOneIsContinued) {
  struct Case {
    const char* option;  // the environment variable, or null when unset
    int steps;
    std::vector<std::string> percents;
  };
  // With the option unset, 25 token frames take 24 steps, because the last frame is only stored as
  // the previous one. When the variable exists, even as "" or "0", all 25 are stepped. Percentages
  // appear after steps 1, 11, 21 and the last, cut to whole numbers: 11/24 is 45.8 and gives 45,
  // while 11/25 gives 44.
  const std::vector<Case> cases = {
      {nullptr, 24, {"4", "45", "87", "100"}}, {"", 25, {"4", "44", "84", "100"}}, {"0", 25, {"4", "44", "84", "100"}}};
  for (const Case& c : cases) {
    // The option has to be in place before the prefill below, and its scope covers the whole case.
    OptionA option(c.option);
    auto engine = loaded("echo");
    Progress progress;
    std::vector<float> left, right;
    const std::vector<int> codes = token_frames(25);
    {
      Captured out;
      ASSERT_TRUE(engine->prefill_state_from_tokens(codes.data(), 25, progress.fn(), &left, &right, false));
      const std::string printed = out.take();
      EXPECT_TRUE(contains(printed, "[MLXEngine] Starting prefill loop for 25 token frames\n"));
      EXPECT_TRUE(contains(printed, "[MLXEngine] Prefill complete (checkpointed). Processed 25 token frames.\n"));
      EXPECT_FALSE(contains(printed, "[PROGRESS]"));  // progress lines go to the function only
    }
    EXPECT_EQ(progress.percents(), c.percents) << (c.option ? c.option : "unset");
    EXPECT_EQ(progress.lines.front(), "[MLXEngine] Starting prefill loop for 25 token frames");
    EXPECT_EQ(progress.lines.back(), "[MLXEngine] Prefill complete (checkpointed). Processed 25 token frames.");

    const auto frames = collected(left, right);
    ASSERT_EQ(frames.size(), static_cast<size_t>(c.steps));
    EXPECT_EQ(right.size(), left.size());
    for (int t = 0; t < c.steps; ++t) {
      const EchoFrame& e = frames[static_cast<size_t>(t)];
      EXPECT_EQ(e.forced, flat_tokens(frame_codes(t))) << t;
      // A step sees its own token frame both as the forced row and as the previous frame, not the
      // frame before it.
      EXPECT_EQ(head(e.previous, 12), flat_tokens(frame_codes(t))) << t;
      EXPECT_EQ(e.counter, static_cast<float>(t));
      // The first 12 conditioning values are the style: six real tokens, then six that read 6, the
      // value a masked style also shows.
      EXPECT_EQ(head(e.cond, 12), (std::vector<int>{332, 105, 986, 664, 809, 460, 6, 6, 6, 6, 6, 6}));
      EXPECT_EQ(std::vector<int>(e.cond.begin() + 12, e.cond.end()), std::vector<int>(129, 6));
    }
    // The next frame continues from the last token frame, and so does a reset.
    for (int i = 0; i < 2; ++i) {
      const EchoFrame next = generate(*engine).echo();
      // The counter equals the steps taken, 24 or 25, while the previous frame is token frame 24
      // in both cases.
      EXPECT_EQ(next.counter, static_cast<float>(c.steps));
      EXPECT_EQ(head(next.previous, 12), flat_tokens(frame_codes(24)));
      // Ordinary generation forces nothing, which reads back as -1 in all 12 places.
      EXPECT_EQ(next.forced, std::vector<int>(12, -1));
      // The second round finds the same values only because the prefill also replaced the
      // checkpoint that a reset returns to.
      engine->reset_state();
    }
  }
}

TEST_F(Prefill, OneTokenFrameOnlyBecomesThePreviousFrame) {
  // The cast gives both list elements the type const char*; a bare nullptr next to "" would not
  // let the loop deduce one type.
  for (const char* option : {static_cast<const char*>(nullptr), ""}) {
    OptionA set(option);
    auto engine = loaded("echo", "encoder");
    Progress progress;
    std::vector<float> left, right;
    // 1,921 sample pairs: one usable frame.
    const std::vector<float> audio = stereo(
        1921, [](long long) { return 0.05f; }, [](long long) { return 0.0f; });
    {
      Captured out;
      ASSERT_TRUE(engine->prefill_state(audio.data(), 1921, 0, 0, progress.fn(), &left, &right, false));
    }
    EXPECT_TRUE(progress.has("[MLXEngine] Invoking Sondrel encoder (1 usable audio frames)..."));
    EXPECT_TRUE(progress.has("[MLXEngine] Sondrel encoder done. Trimmed tokens shape: [1, 1, 12]"));
    // With the option unset there is no step at all, so there is no audio and no percentage. With
    // it set, the single step yields 1920 samples and 100 percent.
    EXPECT_EQ(left.size(), option ? 1920u : 0u);
    EXPECT_EQ(progress.percents(), option ? std::vector<std::string>{"100"} : std::vector<std::string>{});
    const EchoFrame next = generate(*engine).echo();
    EXPECT_EQ(next.counter, option ? 1.0f : 0.0f);
    // The left level 0.05 becomes code 50, the silent right channel code 0, and the frame index is
    // 0.
    EXPECT_EQ(head(next.previous, 12), flat_tokens(codec_codes(50, 0, 0)));
  }
}

TEST_F(Prefill, LongInputIsCutToTheEncoderWindowWithAWarning) {
  auto engine = loaded("echo", "encoder");
  // 50 s; frame f's left channel holds f / 1000 (the code f) for the first 28 s.
  const std::vector<float> audio = stereo(
      2400000, [](long long f) { return static_cast<float>(f % 1000) / 1000.0f; }, [](long long) { return 0.25f; });
  Progress progress;
  std::vector<float> left, right;
  Captured out;
  ASSERT_TRUE(engine->prefill_state(audio.data(), 2400000, 0, 0, progress.fn(), &left, &right, true));
  const std::string printed = out.take();
  const std::string warning =
      "[MLXEngine] WARNING: input audio is 50.000000 s; truncating to the encoder's 28.000000 s capacity.";
  EXPECT_TRUE(progress.has(warning));
  EXPECT_FALSE(contains(printed, "WARNING"));  // the warning goes to the progress function alone
  EXPECT_TRUE(contains(printed, "[MLXEngine] Invoking Sondrel encoder (700 usable audio frames)...\n"));
  EXPECT_TRUE(contains(printed, "[MLXEngine] Sondrel encoder done. Trimmed tokens shape: [1, 700, 12]\n"));
  const auto frames = collected(left, right);
  // 700 token frames with the option unset take 699 steps; frame 699 shows up as the previous
  // frame below.
  ASSERT_EQ(frames.size(), 699u);
  for (int t : {0, 1, 500, 698}) {
    EXPECT_EQ(frames[static_cast<size_t>(t)].forced, flat_tokens(codec_codes(t, 250, t))) << t;
    EXPECT_EQ(head(frames[static_cast<size_t>(t)].cond, 12), std::vector<int>(12, 6));  // style masked
  }
  EXPECT_EQ(head(generate(*engine).echo().previous, 12), flat_tokens(codec_codes(699, 250, 699)));

  // Without a progress function the warning goes nowhere.
  auto quiet = loaded("echo", "encoder");
  Captured out2, err2(true);
  // The input is just as long as before, so the warning would be due again, but cutting 698 frames
  // from the back leaves two and a single step to run.
  ASSERT_TRUE(quiet->prefill_state(audio.data(), 2400000, 0, 698, nullptr, nullptr, nullptr, false));
  EXPECT_FALSE(contains(out2.take() + err2.take(), "WARNING"));
}

TEST_F(Prefill, TrimsCutTokenFramesFromBothEnds) {
  auto engine = loaded("echo", "encoder");
  engine->set_drumless(true);
  // Ten frames: level 0 is 10 (f + 1), level 1 is 20 (f + 1); zeros after them.
  const std::vector<float> audio = stereo(
      19200, [](long long f) { return 0.01f * static_cast<float>(f + 1); },
      [](long long f) { return 0.02f * static_cast<float>(f + 1); });
  Progress progress;
  std::vector<float> left, right;
  {
    Captured out;
    // Cutting 3 frames from the front and 2 from the back of 10 leaves frames 3 to 7. Frames 3 to
    // 6 are stepped, and frame 7 becomes the previous frame.
    ASSERT_TRUE(engine->prefill_state(audio.data(), 19200, 3, 2, progress.fn(), &left, &right, false));
  }
  EXPECT_TRUE(progress.has("[MLXEngine] Sondrel encoder done. Trimmed tokens shape: [1, 5, 12]"));
  EXPECT_TRUE(progress.has("[MLXEngine] Prefill complete (checkpointed). Processed 5 token frames."));
  const auto frames = collected(left, right);
  ASSERT_EQ(frames.size(), 4u);
  for (int f = 3; f <= 6; ++f) {
    const EchoFrame& e = frames[static_cast<size_t>(f - 3)];
    // The third code is still the index in the uncut audio: the first step gets 40, 80 and 3. So
    // the trim is applied to the encoder's tokens and not to the audio before it.
    EXPECT_EQ(e.forced, flat_tokens(codec_codes(10 * (f + 1), 20 * (f + 1), f))) << f;
    EXPECT_EQ(e.cond[140], 7);  // drumless
  }
  EXPECT_EQ(head(generate(*engine).echo().previous, 12), flat_tokens(codec_codes(80, 160, 7)));
}

TEST_F(Prefill, OutputIsCollectedOnlyIntoTwoVectorsAndAppended) {
  auto engine = loaded("echo");
  const std::vector<int> codes = token_frames(3);
  // The five values already present show whether collected audio is appended or overwrites them.
  std::vector<float> left(5, 1.0f), right(5, 2.0f);
  {
    Captured out;
    ASSERT_TRUE(engine->prefill_state_from_tokens(codes.data(), 3, nullptr, &left, nullptr, false));
    // With one of the two vectors null nothing is collected, not even for the channel that was
    // given.
    EXPECT_EQ(left.size(), 5u);
    ASSERT_TRUE(engine->prefill_state_from_tokens(codes.data(), 3, nullptr, &left, &right, true));
  }
  // Only the second call adds audio: three token frames take two steps, so the size is 5 + 3840 =
  // 3845.
  ASSERT_EQ(left.size(), 5u + 2 * 1920u);
  EXPECT_EQ(left[0], 1.0f);
  EXPECT_EQ(right[4], 2.0f);
  EXPECT_EQ(read_echo(&left[5], &right[5]).forced, flat_tokens(frame_codes(0)));
}

TEST_F(Prefill, FailuresReportAndLeaveTheStateAlone) {
  // Thirty frames of interleaved stereo, enough for each case whose failure is not about length.
  const std::vector<float> audio(1920 * 30 * 2, 0.1f);
  const std::vector<int> codes = token_frames(4);
  struct Case {
    std::string model, encoder;
    std::function<bool(MLXEngine&, const MLXEngine::ProgressFn&)> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"echo", "",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) {
         return e.prefill_state(audio.data(), 1920 * 30, 0, 0, p, nullptr, nullptr, false);
       },
       "[MLXEngine] Prefill models or transformer not loaded"},
      {"echo", "encoder",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) {
         return e.prefill_state(audio.data(), 1920 * 30, -1, 0, p, nullptr, nullptr, false);
       },
       "[MLXEngine] trim_front_frames and trim_back_frames must be non-negative"},
      {"echo", "encoder",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) {
         // The 7 extra pairs do not make a frame, so 5 are usable and 3 + 2 would leave none.
         return e.prefill_state(audio.data(), 1920 * 5 + 7, 3, 2, p, nullptr, nullptr, false);
       },
       "[MLXEngine] Prefill audio (5 usable frames after the encoder's 700-frame cap) is too short for the "
       "requested trim (3 front + 2 back)"},
      {"echo", "encoder_short",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) {
         // Here 15 + 5 = 20 fits the 30 input frames, so the length check passes. The short
         // encoder returns just 20 frames, and nothing is left once they are trimmed.
         return e.prefill_state(audio.data(), 1920 * 30, 15, 5, p, nullptr, nullptr, false);
       },
       "[MLXEngine] After trimming, no prefill frames remain"},
      {"echo", "encoder",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) {
         return e.prefill_state(nullptr, 1920 * 30, 0, 0, p, nullptr, nullptr, false);
       },
       "[MLXEngine] Prefill audio buffer is null"},
      {"echo", "",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) {
         return e.prefill_state_from_tokens(codes.data(), 0, p, nullptr, nullptr, false);
       },
       "[MLXEngine] num_frames must be positive"},
      {"echo", "",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) {
         return e.prefill_state_from_tokens(nullptr, 4, p, nullptr, nullptr, false);
       },
       "[MLXEngine] Prefill tokens buffer is null"},
      {"echo", "",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) { return e.prefill_silence(0, false, p, nullptr, nullptr); },
       "[MLXEngine] duration_frames must be positive"},
      {"echo", "",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) { return e.prefill_silence(2, false, p, nullptr, nullptr); },
       "[MLXEngine] Cannot compute silent tokens: Sondrel encoder not loaded (call load_prefill_model first)."},
      {"echo", "encoder_short",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) { return e.prefill_silence(2, false, p, nullptr, nullptr); },
       "[MLXEngine] Failed to compute silent tokens: the Sondrel encoder returned 20 frames for silence; at least 26 "
       "are needed"},
      {"echo_no_previous", "",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) {
         return e.prefill_state_from_tokens(codes.data(), 4, p, nullptr, nullptr, false);
       },
       "[MLXEngine] previous_frame state slot unknown; load_model probably did not find it."},
      {"echo_no_previous", "encoder",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) {
         // Having an encoder does not help when the model has no previous-frame state: prefilling
         // from audio or silence fails with the same message as prefilling from tokens.
         return e.prefill_state(audio.data(), 1920 * 30, 0, 0, p, nullptr, nullptr, false);
       },
       "[MLXEngine] previous_frame state slot unknown; load_model probably did not find it."},
      {"echo_no_previous", "encoder",
       [&](MLXEngine& e, const MLXEngine::ProgressFn& p) { return e.prefill_silence(3, false, p, nullptr, nullptr); },
       "[MLXEngine] previous_frame state slot unknown; load_model probably did not find it."},
  };
  for (const Case& c : cases) {
    auto engine = loaded(c.model, c.encoder);
    // One generated frame moves the live state to counter 1 while the file's state stays at 0, so
    // the checks below can tell an untouched state from a reset one.
    ASSERT_TRUE(generate(*engine).ok);
    Progress progress;
    Captured out, err(true);
    EXPECT_FALSE(c.run(*engine, progress.fn())) << c.message;
    out.take();
    // Each failure is reported twice, on the error stream and through the progress function.
    EXPECT_TRUE(contains(err.take(), c.message + "\n")) << c.message;
    EXPECT_TRUE(progress.has(c.message)) << c.message;
    // The state is where the frame left it; the checkpoint is the file's.
    EXPECT_EQ(generate(*engine).echo().counter, 1.0f) << c.message;
    engine->reset_state();
    // Counter 0 after the reset shows that the failed call did not store a new checkpoint.
    EXPECT_EQ(generate(*engine).echo().counter, 0.0f) << c.message;
  }

  // Without a model.
  MLXEngine engine;
  Captured err(true);
  EXPECT_FALSE(engine.prefill_state_from_tokens(codes.data(), 4, nullptr, nullptr, nullptr, false));
  EXPECT_FALSE(engine.prefill_silence(2, true, nullptr, nullptr, nullptr));
  const std::string errors = err.take();
  // Both entry points refuse with the same line, so it appears twice in a row. Neither call was
  // given a progress function.
  EXPECT_TRUE(contains(errors, "[MLXEngine] Transformer not loaded\n[MLXEngine] Transformer not loaded\n"));
}

TEST_F(Prefill, EncoderLoadingKeepsThePreviousEncoderOnFailure) {
  MLXEngine engine;
  {
    Captured out;
    ASSERT_TRUE(engine.load_prefill_model(fixtures_->encoder().c_str(), "unused"));
  }
  EXPECT_EQ(engine.get_logs(), (std::vector<std::string>{
                                   "[MLXEngine] Loading sondrel encoder from: " + fixtures_->encoder(),
                                   "[MLXEngine] Successfully loaded sondrel encoder.",
                               }));
  Captured out, err(true);
  const std::string missing = fixtures_->file("no_encoder.mlxfn");
  // The second argument may be null; the earlier call passes an unused string.
  EXPECT_FALSE(engine.load_prefill_model(missing.c_str(), nullptr));
  EXPECT_TRUE(contains(err.take(), "[MLXEngine] Failed to load prefill models: "));
  const auto logs = engine.get_logs();
  ASSERT_EQ(logs.size(), 2u);
  // Only the start of the line is compared, since the reason that follows depends on why the load
  // failed.
  EXPECT_EQ(logs[1].rfind("[MLXEngine] Failed to load prefill models: ", 0), 0u);
  // The encoder from the first load is still there, so a failed load does not take away a working
  // one.
  EXPECT_TRUE(MLXEngine::Impl::of(engine).encoder_fn_.has_value());
}

TEST_F(Prefill, SilenceUsesCachedSilentTokensAndLeavesTheStyleTokensAlone) {
  auto engine = loaded("echo", "encoder");
  const std::vector<int> piano = engine->get_tonalis_tokens();
  const std::vector<int> silent = {0, 0, 350, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const std::string cached = "[MLXEngine] Cached silent tokens: [0, 0, 350, 3, 4, 5, 6, 7, 8, 9, 10, 11]";
  for (int call = 0; call < 2; ++call) {
    // Two frames are generated first so that resetting and not resetting give different counters:
    // call 0 would start at 2 without its reset.
    ASSERT_TRUE(generate(*engine).ok);
    ASSERT_TRUE(generate(*engine).ok);
    Progress progress;
    std::vector<std::vector<int>> seen_tokens;
    MLXEngine* e = engine.get();
    auto fn = [&](const std::string& line) {
      progress.lines.push_back(line);
      // The tokens are read from inside the callback, while the prefill is under way, so even a
      // temporary change to the published style at those moments would be noticed.
      seen_tokens.push_back(e->get_tonalis_tokens());
    };
    std::vector<float> left, right;
    Captured out;
    // The first call resets before it runs; the second one does not.
    ASSERT_TRUE(engine->prefill_silence(4, call == 0, fn, &left, &right));
    const std::string printed = out.take();
    EXPECT_TRUE(contains(printed, "[MLXEngine] Silent prefill: feeding 4 frames of cached silent tokens.\n"));
    EXPECT_FALSE(contains(printed, "Cached silent tokens"));
    EXPECT_EQ(progress.has(cached), call == 0);  // computed once, then cached
    for (const auto& tokens : seen_tokens) EXPECT_EQ(tokens, piano);
    const auto frames = collected(left, right);
    // Four frames of silence take three steps, with the last one kept as the previous frame.
    ASSERT_EQ(frames.size(), 3u);
    for (const EchoFrame& f : frames) {
      EXPECT_EQ(f.forced, flat_tokens(silent));
      EXPECT_EQ(head(f.cond, 12), std::vector<int>(12, 6));  // style masked
    }
    // Call 0 starts from the file's state; call 1 from three steps after
    // that, plus the three frames generated since.
    EXPECT_EQ(frames[0].counter, call == 0 ? 0.0f : 6.0f);
    const EchoFrame next = generate(*engine).echo();
    EXPECT_EQ(next.counter, call == 0 ? 3.0f : 9.0f);
    EXPECT_EQ(head(next.previous, 12), flat_tokens(silent));
    // The conditioning returns to the style tokens although the prefill itself ran with the style
    // masked.
    EXPECT_EQ(head(next.cond, 6), (std::vector<int>{332, 105, 986, 664, 809, 460}));
  }
  // A style published while the prefill runs is not undone by it.
  Captured out;
  // The callback masks the style in the middle of the call. A prefill that saved the style tokens
  // and put them back at the end would overwrite that newer choice.
  ASSERT_TRUE(engine->prefill_silence(
      2, false, [&](const std::string&) { engine->set_tonalis_tokens_masked(); }, nullptr, nullptr));
  EXPECT_EQ(engine->get_tonalis_tokens(), std::vector<int>(12, -1));
}

}  // namespace
