// The style mixer: blending arithmetic, the encode and blend threads, the
// generation counter and the restart rules, on a scripted engine; and the
// blend with the real engine's quantiser and codebooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "style/live_style_source.h"
#include "style/style_engine_ops.h"
#include "style/style_mixer.h"
#include "support/captured_output.h"

namespace {

using tamboril::blend_style_tokens;
using tamboril::LiveStyleSource;
using tamboril::StyleEngineOps;
using tamboril::StyleMixer;
using tamboril::WeightedEmbedding;
using tamboril::testing::Captured;

// Checks the blending arithmetic on its own, then the mixer's encode and blend threads, then the
// same blend with a real engine. The fake engine derives tokens and codewords from plain formulas,
// so the expected direction can be recomputed in double and compared. Frames go into the source, a
// completed window wakes the mixer, the encoded embedding raises the source's version, and each
// published token set raises the mixer's generation. Since results arrive on other threads, the
// tests poll those counters, and where an exact interleaving matters they park a mixer thread
// inside an engine call and release it later.
constexpr int kDim = LiveStyleSource::kEmbeddingSize;
constexpr int kFrame = LiveStyleSource::kFrameSamples;

// Computes the length in double, so each element is rounded to float only once. The input must not
// be all zeros, as the length would be 0 and the quotients NaN. For {3, 4} the length is 5 and the
// result {0.6, 0.8}.
std::vector<float> unit(std::vector<double> v) {
  double n = 0.0;
  for (double x : v) n += x * x;
  n = std::sqrt(n);
  std::vector<float> out(v.size());
  for (size_t k = 0; k < v.size(); ++k) out[k] = static_cast<float>(v[k] / n);
  return out;
}

// Different freq and phase give different unit-length directions. Before scaling, element 0 is
// sin(phase) + 0.1, about 0.396 for phase 0.3; the 0.1 keeps the vector from being zero even when
// freq and phase are both 0.
std::vector<float> wave(double freq, double phase) {
  std::vector<double> v(kDim);
  for (int k = 0; k < kDim; ++k) v[static_cast<size_t>(k)] = std::sin(freq * k + phase) + 0.1;
  return unit(v);
}

// A held call waits here until released.
class Hold {
 public:
  // Must come before the action that leads to the call, or the call may pass unheld. Clearing
  // entered_ keeps wait_entered from being satisfied by a call held in an earlier round.
  void arm() {
    std::lock_guard<std::mutex> lock(m_);
    armed_ = true;
    entered_ = false;
  }
  // Returns at once unless armed. While it waits, the condition variable gives up the mutex, which
  // is what lets wait_entered and release take it.
  void pass() {
    std::unique_lock<std::mutex> lock(m_);
    if (!armed_) return;
    entered_ = true;
    // One condition variable serves both directions: this wakes the test in wait_entered, and
    // release wakes the held call. Each side's predicate tells the two events apart and absorbs
    // spurious wake-ups.
    cv_.notify_all();
    cv_.wait(lock, [this] { return !armed_; });
  }
  // Gives up after 20 seconds and returns false, so a call that never comes fails the test instead
  // of hanging it.
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return entered_; });
  }
  // Later calls pass freely as well, until arm is called again.
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool entered_ = false;
};

// A scripted engine: encoding returns a set embedding, quantisation records
// its input and derives tokens from it, dequantisation sums fixed codewords.
class FakeEngine : public StyleEngineOps {
 public:
  // Waits in the hold before taking m, so the test can still read counters while an encode is
  // held. The call and its window are recorded even when encode_ok is false; embedding is then
  // left untouched. count must be at least 1, because the first and last samples are read.
  bool encode_audio_embedding(const float* samples, size_t count, float* embedding) override {
    encode_hold.pass();
    std::lock_guard<std::mutex> lock(m);
    ++encode_calls;
    window_firsts.push_back(samples[0]);
    window_lasts.push_back(samples[count - 1]);
    if (!encode_ok) return false;
    std::copy(encode_result.begin(), encode_result.end(), embedding);
    return true;
  }
  // An attempt is counted before quantize_ok is looked at, but its input is recorded only on
  // success. The vector is copied, since the caller's buffer need not outlive the call.
  bool quantize_tonalis_embedding(const float* embedding, std::vector<int>& tokens) override {
    quantize_hold.pass();
    std::lock_guard<std::mutex> lock(m);
    ++quantize_calls;
    if (!quantize_ok) return false;
    quantized.emplace_back(embedding, embedding + kDim);
    tokens = tokens_for(embedding);
    return true;
  }
  // The method is const in the interface, hence the mutable mutex, counter and log. The prompt is
  // logged before the codebook check, so a test can recognise a failing blend by its prompt.
  bool dequantize_tonalis_tokens(const int* tokens, size_t count, float* embedding) const override {
    std::lock_guard<std::mutex> lock(m);
    ++dequantize_calls;
    dequantized.emplace_back(tokens, tokens + count);
    if (!has_codebooks) return false;
    const std::vector<double> d = codeword_sum(tokens, count);
    for (int k = 0; k < kDim; ++k) embedding[k] = static_cast<float>(d[static_cast<size_t>(k)]);
    return true;
  }

  // Maps the first 12 components from -1..1 to codes 0..1000 in steps of 0.002, so a changed blend
  // changes codes. A component of 0.1 gives lround(1.1 * 500) = 550. Unit-length input keeps the
  // codes from going negative.
  static std::vector<int> tokens_for(const float* e) {
    std::vector<int> t(12);
    for (int l = 0; l < 12; ++l) {
      t[static_cast<size_t>(l)] = static_cast<int>(std::lround((e[l] + 1.0) * 500.0)) % 1024;
    }
    return t;
  }
  // Generates each codeword from a formula instead of a table. Negative tokens are masked and add
  // nothing, so an all-masked prompt sums to zeros.
  static std::vector<double> codeword_sum(const int* tokens, size_t count) {
    std::vector<double> d(kDim, 0.0);
    for (size_t l = 0; l < count; ++l) {
      if (tokens[l] < 0) continue;
      for (int k = 0; k < kDim; ++k) {
        // The level enters as a phase, so the same code means a different codeword on each level.
        // The + 1 on the code keeps code 0 from giving one constant value for every k. Code 5 on
        // level 0 adds cos(0.013 * 1 * 6) at k = 0.
        d[static_cast<size_t>(k)] += std::cos(0.013 * (k + 1) * (tokens[l] + 1) + static_cast<double>(l));
      }
    }
    return d;
  }

  // Takes a reference so that the value is read under the lock; passed by value, the counter would
  // be copied before the lock and race with the mixer threads. The counter must belong to this
  // engine, whose mutex is the one taken.
  int calls(const int& counter) const {
    std::lock_guard<std::mutex> lock(m);
    return counter;
  }
  // Returns a copy made under the lock, and an empty vector as long as nothing has been quantised
  // successfully.
  std::vector<float> last_quantized() const {
    std::lock_guard<std::mutex> lock(m);
    return quantized.empty() ? std::vector<float>() : quantized.back();
  }
  std::vector<int> last_dequantized() const {
    std::lock_guard<std::mutex> lock(m);
    return dequantized.empty() ? std::vector<int>() : dequantized.back();
  }

  // Guards the counters and logs, which the mixer's threads write while a test polls them.
  mutable std::mutex m;
  // This and the three flags below script the engine; the tests set them before the engine is
  // handed to a mixer.
  std::vector<float> encode_result = wave(0.05, 0.3);
  bool encode_ok = true;
  bool quantize_ok = true;
  bool has_codebooks = true;
  int encode_calls = 0;
  int quantize_calls = 0;
  mutable int dequantize_calls = 0;
  mutable std::vector<std::vector<int>> dequantized;  // the prompts, in call order
  // The first and last samples are enough to tell which frames a window covered without keeping
  // the window.
  std::vector<float> window_firsts;
  std::vector<float> window_lasts;
  std::vector<std::vector<float>> quantized;
  Hold encode_hold;
  Hold quantize_hold;
};

// The blended direction (1 - w) * unit(deq(P)) + w * e, normalised, in double.
std::vector<float> reference_blend(const std::vector<int>& prompt, const std::vector<float>& e, double w) {
  // Uses the formula directly instead of asking an engine, so the dequantise counter is not
  // disturbed.
  std::vector<double> d = FakeEngine::codeword_sum(prompt.data(), prompt.size());
  double dn = 0.0;
  for (double x : d) dn += x * x;
  dn = std::sqrt(dn);
  std::vector<double> acc(kDim);
  for (int k = 0; k < kDim; ++k) {
    const size_t i = static_cast<size_t>(k);
    // At full live weight the prompt's term is left out, not multiplied by zero: for an all-masked
    // prompt dn is 0, d[i] / dn is NaN, and NaN times 0 is still NaN.
    acc[i] = (w < 1.0 ? (1.0 - w) * d[i] / dn : 0.0) + w * e[i];
  }
  return unit(acc);
}

// The size check is fatal so that the loop cannot run past the end of b. The tolerance covers
// float rounding in the blend against the reference computed in double.
void expect_close(const std::vector<float>& a, const std::vector<float>& b, double tol = 2e-6) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(a[k], b[k], tol) << k;
}

// The codes include 0 and 1023, the two ends of the range. Each code of kPromptB is one away from
// its counterpart here, so the prompts are close but share no position.
const std::vector<int> kPromptA = {5, 17, 300, 2, 999, 64, 128, 7, 0, 1023, 44, 9};
const std::vector<int> kPromptB = {6, 18, 301, 3, 998, 65, 129, 8, 1, 1022, 45, 10};
// Every position masked: the prompt has no direction of its own.
const std::vector<int> kMasked(12, -1);

// Calls the blend directly, without threads, each row on a fresh engine so that call counts start
// at 0. The cases after the loop cover no inputs, exact cancellation and two live inputs, which
// the table's single input cannot express.
TEST(BlendStyleTokens, ArithmeticTable) {
  const std::vector<float> e = wave(0.05, 0.3);
  struct Case {
    const char* name;
    std::vector<int> prompt;
    float weight;
    bool null_embedding;
    bool codebooks;
    bool result;
    bool prompt_returned;  // the result is the prompt itself, no engine call
    int dequantize_calls;
    double direction_weight;  // live weight in the quantised direction
  };
  // A weight of 1 or more leaves the prompt no share, so nothing is dequantised, and 1.5 counts as
  // 1. An all-masked prompt has no direction, so the live style takes the whole result even at
  // 0.3. A weight of 0 or below, or a null embedding, drops the input and the prompt comes back.
  const std::vector<Case> cases = {
      {"weight 0.3", kPromptA, 0.3f, false, true, true, false, 1, 0.3},
      {"weight 1", kPromptA, 1.0f, false, true, true, false, 0, 1.0},
      {"weight 1.5", kPromptA, 1.5f, false, true, true, false, 0, 1.0},
      {"all masked", kMasked, 0.3f, false, true, true, false, 0, 1.0},
      {"one code", {-1, -1, 40, -1, -1, -1, -1, -1, -1, -1, -1, -1}, 0.6f, false, true, true, false, 1, 0.6},
      {"weight 0", kPromptA, 0.0f, false, true, true, true, 0, 0.0},
      {"negative weight", kPromptA, -0.5f, false, true, true, true, 0, 0.0},
      {"no embedding", kPromptA, 0.5f, true, true, true, true, 0, 0.0},
      {"no codebooks", kPromptA, 0.3f, false, false, false, false, 1, 0.0},
      {"no codebooks, weight 1", kPromptA, 1.0f, false, false, true, false, 0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    engine.has_codebooks = c.codebooks;
    const std::vector<WeightedEmbedding> inputs = {{c.null_embedding ? nullptr : e.data(), c.weight}};
    // Holds a stray value beforehand, so a call that appended to the vector or left it alone would
    // fail the comparisons below.
    std::vector<int> tokens = {77};
    EXPECT_EQ(blend_style_tokens(&engine, c.prompt, inputs, tokens), c.result);
    EXPECT_EQ(engine.dequantize_calls, c.dequantize_calls);
    if (c.prompt_returned) {
      EXPECT_EQ(tokens, c.prompt);
      EXPECT_EQ(engine.quantize_calls, 0);
      continue;
    }
    // A failed dequantisation must end the blend before the quantiser is reached.
    if (!c.result) {
      EXPECT_EQ(engine.quantize_calls, 0);
      continue;
    }
    ASSERT_EQ(engine.quantize_calls, 1);
    const std::vector<float> expected = reference_blend(c.prompt, e, c.direction_weight);
    expect_close(engine.last_quantized(), expected);
    // Uses the vector the engine received, not the expected one: a difference within the tolerance
    // could cross a rounding boundary in tokens_for and change a code.
    EXPECT_EQ(tokens, FakeEngine::tokens_for(engine.last_quantized().data()));
  }

  // No inputs: the prompt, without an engine at all.
  std::vector<int> tokens;
  EXPECT_TRUE(blend_style_tokens(static_cast<StyleEngineOps*>(nullptr), kPromptA, {}, tokens));
  EXPECT_EQ(tokens, kPromptA);

  // Live style exactly opposite the prompt's direction: nothing left, the prompt.
  std::vector<double> d = FakeEngine::codeword_sum(kPromptA.data(), kPromptA.size());
  for (double& x : d) x = -x;
  const std::vector<float> opposite = unit(d);
  FakeEngine engine;
  // At weight 0.5 the sum is 0.5 * u - 0.5 * u = 0, which cannot be normalised. Any other weight
  // would leave a remainder with a direction.
  EXPECT_TRUE(blend_style_tokens(&engine, kPromptA, {{opposite.data(), 0.5f}}, tokens));
  EXPECT_EQ(tokens, kPromptA);
  EXPECT_EQ(engine.quantize_calls, 0);

  // Two live inputs add up their weights.
  const std::vector<float> e2 = wave(0.11, 1.0);
  FakeEngine two;
  EXPECT_TRUE(blend_style_tokens(&two, kPromptA, {{e.data(), 0.2f}, {e2.data(), 0.3f}}, tokens));
  // reference_blend takes a single embedding, so the sum is written out here. The prompt keeps 1 -
  // (0.2 + 0.3) = 0.5.
  std::vector<double> dp = FakeEngine::codeword_sum(kPromptA.data(), kPromptA.size());
  double dn = 0.0;
  for (double x : dp) dn += x * x;
  dn = std::sqrt(dn);
  std::vector<double> acc(kDim);
  for (size_t k = 0; k < acc.size(); ++k) acc[k] = 0.5 * dp[k] / dn + 0.2 * e[k] + 0.3 * e2[k];
  expect_close(two.last_quantized(), unit(acc));
}

// Drives a source as the inference thread does: pushes frames and wakes the
// mixer when a window is handed over.
struct Player {
  // Keeps references, so the source and the mixer must outlive the player.
  Player(LiveStyleSource& s, StyleMixer& m) : source(s), mixer(m), frame(kFrame) {}
  // Returns how many windows the frames completed. The first comes with frame 200 and the next
  // after 25 more, so push(200) on a new source gives 1. count is never reset, so a later call
  // carries the sine on where the last one ended.
  int push(int frames, float level = 0.3f) {
    int windows = 0;
    for (int f = 0; f < frames; ++f) {
      ++count;
      for (int i = 0; i < kFrame; ++i) {
        frame[static_cast<size_t>(i)] =
            level * static_cast<float>(std::sin(0.01 * static_cast<double>(count * kFrame + i)));
      }
      if (source.push_frame(frame.data())) {
        ++windows;
        // Comes after push_frame, so the window is already there when the encode thread looks for
        // it.
        mixer.wake();
      }
    }
    return windows;
  }
  LiveStyleSource& source;
  StyleMixer& mixer;
  std::vector<float> frame;
  long count = 0;
};

// Polls on the calling thread every millisecond and returns false after 20 seconds. The condition
// runs many times while the mixer's threads work, so it has to do its own locking. The steady
// clock keeps the deadline independent of changes to the system time.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class StyleMixerThreads : public ::testing::Test {
 protected:
  void SetUp() override { testing::internal::CaptureStdout(); }
  // Joins the threads before the capture ends, so no late message escapes it. Tests may have
  // stopped the mixer already, so stop() has to accept a second call.
  void TearDown() override {
    mixer.stop();
    stdout_text = testing::internal::GetCapturedStdout();
  }

  // Pushes 200 frames and waits until the first embedding is in place.
  void first_embedding() {
    ASSERT_EQ(player.push(200), 1);
    ASSERT_TRUE(eventually([&] { return source.version() == 1; }));
  }
  // The first embedding and its live tokens, before any inputs are set: the
  // blend that inputs set afterwards start finds the embedding in place. (A
  // blend pass under way when an embedding lands reads the version first,
  // copies the new embedding, and leaves the version to be blended again in
  // the pass the encode thread asks for: the same blend twice.)
  void first_live_tokens() {
    ASSERT_NO_FATAL_FAILURE(first_embedding());
    ASSERT_TRUE(eventually([&] { return mixer.generation() == 1; }));
  }

  // The order matters: members are destroyed in reverse, so the mixer goes before the source and
  // the engine that its threads use.
  FakeEngine engine;
  LiveStyleSource source{"input"};
  StyleMixer mixer;
  Player player{source, mixer};
  std::string stdout_text;
};

TEST_F(StyleMixerThreads, FirstEmbeddingBringsLiveTokensAndTheBlend) {
  mixer.start(&engine, {&source});
  mixer.set_inputs(kPromptA, {0.3f});
  std::vector<int> tokens;
  EXPECT_FALSE(mixer.get_result(kPromptA, tokens));
  EXPECT_FALSE(mixer.get_live_input_tokens(tokens));
  EXPECT_EQ(mixer.generation(), 0u);

  first_embedding();
  // The first two results, in either order, are the live tokens and the
  // blend (the blend comes once more when the embedding landed during the
  // pass the inputs started).
  ASSERT_TRUE(eventually([&] { return mixer.generation() >= 2; }));
  std::vector<int> live;
  ASSERT_TRUE(mixer.get_live_input_tokens(live));
  EXPECT_EQ(live, FakeEngine::tokens_for(engine.encode_result.data()));
  ASSERT_TRUE(mixer.get_result(kPromptA, tokens));
  const std::vector<float> expected = reference_blend(kPromptA, engine.encode_result, 0.3);
  EXPECT_EQ(tokens, FakeEngine::tokens_for(expected.data()));
  EXPECT_EQ(engine.calls(engine.encode_calls), 1);
  // The window handed over was the 200th frame's: 32,000 leading zeros.
  EXPECT_EQ(engine.window_firsts.at(0), 0.0f);

  mixer.stop();
  // The pass in progress has ended: the last quantisation was a blend.
  expect_close(engine.last_quantized(), expected);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\[tamboril\] Live style \(input\): new embedding \(encode took \d+ ms\)\.\n)")))
      << out;
  testing::internal::CaptureStdout();
}

TEST_F(StyleMixerThreads, SameInputsEveryFrameBlendOnlyOnce) {
  mixer.start(&engine, {&source});
  first_live_tokens();
  mixer.set_inputs(kPromptA, {0.3f});
  ASSERT_TRUE(eventually([&] { return mixer.generation() == 2; }));
  const int quantized = engine.calls(engine.quantize_calls);
  EXPECT_EQ(quantized, 2);  // live tokens and one blend

  for (int i = 0; i < 200; ++i) mixer.set_inputs(kPromptA, {0.3f});
  // A changed weight is the sentinel: exactly one more blend, nothing for the repeats.
  mixer.set_inputs(kPromptA, {0.4f});
  ASSERT_TRUE(eventually([&] { return mixer.generation() == 3; }));
  EXPECT_EQ(engine.calls(engine.quantize_calls), quantized + 1);
  EXPECT_EQ(engine.calls(engine.dequantize_calls), 2);
  std::vector<int> tokens;
  ASSERT_TRUE(mixer.get_result(kPromptA, tokens));
  EXPECT_EQ(tokens, FakeEngine::tokens_for(reference_blend(kPromptA, engine.encode_result, 0.4).data()));
}

TEST_F(StyleMixerThreads, AResultIsOnlyReturnedForItsOwnPrompt) {
  mixer.start(&engine, {&source});
  first_live_tokens();
  mixer.set_inputs(kPromptA, {0.3f});
  ASSERT_TRUE(eventually([&] { return mixer.generation() == 2; }));
  std::vector<int> for_a;
  ASSERT_TRUE(mixer.get_result(kPromptA, for_a));

  // The blend for B is held inside the quantiser.
  engine.quantize_hold.arm();
  mixer.set_inputs(kPromptB, {0.3f});
  ASSERT_TRUE(engine.quantize_hold.wait_entered());
  std::vector<int> tokens = {1, 2, 3};
  EXPECT_FALSE(mixer.get_result(kPromptB, tokens));
  EXPECT_EQ(tokens, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(mixer.get_result(kPromptA, tokens));
  EXPECT_EQ(tokens, for_a);
  EXPECT_EQ(mixer.generation(), 2u);

  engine.quantize_hold.release();
  ASSERT_TRUE(eventually([&] { return mixer.generation() == 3; }));
  ASSERT_TRUE(mixer.get_result(kPromptB, tokens));
  EXPECT_EQ(tokens, FakeEngine::tokens_for(reference_blend(kPromptB, engine.encode_result, 0.3).data()));
  EXPECT_FALSE(mixer.get_result(kPromptA, tokens));
}

// The failure message is printed once for a run of failures and again only after a blend has
// succeeded in between. Live tokens keep coming throughout, as they need no codebooks.
TEST_F(StyleMixerThreads, WithoutCodebooksTheBlendFailsLoudlyOnce) {
  engine.has_codebooks = false;
  mixer.start(&engine, {&source});
  mixer.set_inputs(kPromptA, {0.3f});
  // In place before the first window, since the first failing blend may print as soon as the
  // embedding is out.
  Captured errors(true);
  first_embedding();
  ASSERT_TRUE(eventually([&] { return engine.calls(engine.dequantize_calls) >= 1; }));
  ASSERT_TRUE(eventually([&] { return mixer.generation() == 1; }));  // live tokens only
  // More embeddings: more attempts, still one message.
  for (uint64_t v = 2; v <= 3; ++v) {
    ASSERT_EQ(player.push(25), 1);
    // Waiting for each embedding before pushing more keeps a newer window from replacing one that
    // has not been encoded yet.
    ASSERT_TRUE(eventually([&] { return source.version() == v; }));
    // Every embedding publishes its live tokens but no blend, so the generation equals the number
    // of embeddings.
    ASSERT_TRUE(eventually([&] { return mixer.generation() == v; }));
  }
  ASSERT_TRUE(eventually([&] { return engine.calls(engine.dequantize_calls) >= 3; }));
  std::vector<int> tokens;
  EXPECT_FALSE(mixer.get_result(kPromptA, tokens));
  EXPECT_TRUE(mixer.get_live_input_tokens(tokens));

  // A live weight of 1 needs no codebooks; then a failure for the same prompt
  // keeps returning that blend, and the message comes again after the success.
  // The encode thread wakes the blend thread after each embedding, possibly
  // only after that embedding's tokens are out: a late wake-up is one more
  // failing pass for the inputs of the moment, so passes are told apart by
  // their prompt, not counted.
  mixer.set_inputs(kPromptA, {1.0f});
  // Three sets of live tokens and the one blend that succeeds.
  ASSERT_TRUE(eventually([&] { return mixer.generation() == 4; }));
  // Passes at weight 1 do not dequantise, so a rise above this count can only come from the 0.5
  // inputs set next.
  const int attempts = engine.calls(engine.dequantize_calls);
  mixer.set_inputs(kPromptA, {0.5f});
  ASSERT_TRUE(eventually([&] { return engine.calls(engine.dequantize_calls) > attempts; }));
  mixer.set_inputs(kPromptB, {0.5f});
  ASSERT_TRUE(eventually([&] { return engine.last_dequantized() == kPromptB; }));
  // The dequantise call comes before the message, so the threads must be joined before the text is
  // taken.
  mixer.stop();
  const std::string err = errors.take();
  const std::string line =
      "[tamboril] Live style: blend failed (Tonalis codebooks or quantizer unavailable); "
      "using the prompt as-is.\n";
  // One line for the failures before the weight 1 blend and one for those after it, which prompts
  // A and B share.
  EXPECT_EQ(err, line + line);
  ASSERT_TRUE(mixer.get_result(kPromptA, tokens));
  EXPECT_EQ(tokens, FakeEngine::tokens_for(engine.encode_result.data()));
  EXPECT_FALSE(mixer.get_result(kPromptB, tokens));
}

// A window that cannot be encoded leaves both counters at 0 and never reaches the quantiser.
TEST_F(StyleMixerThreads, FailedEncodingIsLoggedAndLeavesTheHistory) {
  engine.encode_ok = false;
  mixer.start(&engine, {&source});
  mixer.set_inputs(kPromptA, {0.3f});
  Captured errors(true);
  ASSERT_EQ(player.push(200), 1);
  ASSERT_TRUE(eventually([&] { return engine.calls(engine.encode_calls) == 1; }));
  // encode_calls rises before the encoder has returned its failure, so only joining the threads
  // makes sure that the message is out.
  mixer.stop();
  EXPECT_EQ(errors.take(), "[tamboril] Live style (input): Tonalis failed to encode the window.\n");
  EXPECT_EQ(source.version(), 0u);
  EXPECT_EQ(mixer.generation(), 0u);
  EXPECT_EQ(engine.calls(engine.quantize_calls), 0);
}

// Four more windows arrive while the first encode is held. Only the last of them is encoded
// afterwards, so five windows cost two encodes.
TEST_F(StyleMixerThreads, ASlowEncoderGetsOnlyTheNewestWindow) {
  engine.encode_hold.arm();
  mixer.start(&engine, {&source});
  // Frame f carries the constant 0.1 + 0.001 f, so a window tells its last frame.
  const auto push_ramp = [&](int from, int to) {
    int windows = 0;
    std::vector<float> frame(kFrame);
    for (int f = from; f <= to; ++f) {
      std::fill(frame.begin(), frame.end(), 0.1f + 0.001f * static_cast<float>(f));
      if (source.push_frame(frame.data())) {
        ++windows;
        mixer.wake();
      }
    }
    return windows;
  };
  ASSERT_EQ(push_ramp(1, 200), 1);
  // Makes sure the first window is already inside the encoder; otherwise a later one could take
  // its place.
  ASSERT_TRUE(engine.encode_hold.wait_entered());
  ASSERT_EQ(push_ramp(201, 300), 4);  // 225, 250, 275, 300
  engine.encode_hold.release();
  ASSERT_TRUE(eventually([&] { return source.version() == 2; }));
  // With the threads joined, no third encode can follow and the engine's fields can be read
  // without its lock.
  mixer.stop();
  ASSERT_EQ(engine.encode_calls, 2);
  // A window spans 250 frames, so after 200 its start is still zeros.
  EXPECT_EQ(engine.window_firsts[0], 0.0f);
  // Window of frames 51..300: first sample over last sample.
  EXPECT_NEAR(engine.window_firsts[1] / engine.window_lasts[1], 0.151 / 0.4, 1e-4);
}

// stop() runs on a second thread because it blocks until the held encode ends. Called from here it
// would never return, as the release comes later on this thread.
TEST_F(StyleMixerThreads, StopWaitsForTheEncodeInFlightAndThePassCompletes) {
  engine.encode_hold.arm();
  mixer.start(&engine, {&source});
  ASSERT_EQ(player.push(200), 1);
  ASSERT_TRUE(engine.encode_hold.wait_entered());
  std::atomic<bool> stopped{false};
  // Needs no atomic, because it is read only after join; stopped is read while the other thread
  // runs.
  uint64_t version_when_stopped = 0;
  std::thread stopper([&] {
    mixer.stop();
    version_when_stopped = source.version();
    stopped = true;
  });
  EXPECT_FALSE(stopped.load());  // the encode is still held
  engine.encode_hold.release();
  stopper.join();
  // stop() returned only after the pass in progress had stored its embedding.
  EXPECT_EQ(version_when_stopped, 1u);
  // Stopped, its threads joined: nothing more is encoded.
  player.push(25);
  // The 25 frames completed another window and called wake() on the stopped mixer, yet the count
  // stays at 1.
  EXPECT_EQ(engine.calls(engine.encode_calls), 1);
}

TEST_F(StyleMixerThreads, StartAgainWithTheSameEngineDoesNotRestart) {
  mixer.start(&engine, {&source});
  first_live_tokens();
  mixer.set_inputs(kPromptA, {0.3f});
  ASSERT_TRUE(eventually([&] { return mixer.generation() == 2; }));
  ASSERT_EQ(engine.calls(engine.quantize_calls), 2);

  // A restart would quantise the live tokens again in its first pass: once
  // the blends of two later inputs are out, there have been exactly two
  // more quantisations and two more results.
  mixer.start(&engine, {&source});
  mixer.set_inputs(kPromptA, {0.4f});
  ASSERT_TRUE(eventually([&] { return mixer.generation() >= 3; }));
  mixer.set_inputs(kPromptA, {0.45f});
  const std::vector<int> latest = FakeEngine::tokens_for(reference_blend(kPromptA, engine.encode_result, 0.45).data());
  ASSERT_TRUE(eventually([&] {
    std::vector<int> t;
    return mixer.get_result(kPromptA, t) && t == latest;
  }));
  EXPECT_EQ(engine.calls(engine.quantize_calls), 4);
  EXPECT_EQ(mixer.generation(), 4u);
  mixer.set_inputs(kPromptA, {0.4f});
  ASSERT_TRUE(eventually([&] { return mixer.generation() == 5; }));

  // A new engine: both threads restart, the live tokens come again from it,
  // and the inputs and results survive.
  FakeEngine other;
  other.encode_result = wave(0.07, 2.0);
  mixer.start(&other, {&source});
  ASSERT_TRUE(eventually([&] { return mixer.generation() == 7; }));
  EXPECT_EQ(other.calls(other.quantize_calls), 2);  // live tokens and the blend
  std::vector<int> tokens;
  ASSERT_TRUE(mixer.get_result(kPromptA, tokens));
  // The new engine blends the existing embedding.
  EXPECT_EQ(tokens, FakeEngine::tokens_for(reference_blend(kPromptA, engine.encode_result, 0.4).data()));

  // Different sources: a restart as well.
  LiveStyleSource second("second");
  mixer.start(&other, {&source, &second});
  EXPECT_TRUE(eventually([&] { return mixer.generation() == 9; }));
  mixer.stop();  // before `other` and `second` go
}

// Live tokens do not depend on the weight, so they are published at weight 0 while get_result
// stays false.
TEST_F(StyleMixerThreads, WeightZeroGivesNoBlendButLiveTokens) {
  mixer.start(&engine, {&source});
  mixer.set_inputs(kPromptA, {0.0f});
  first_embedding();
  ASSERT_TRUE(eventually([&] { return mixer.generation() == 1; }));
  std::vector<int> tokens;
  EXPECT_TRUE(mixer.get_live_input_tokens(tokens));
  EXPECT_FALSE(mixer.get_result(kPromptA, tokens));
  // Weights for fewer sources than there are: the source without one is left out.
  mixer.set_inputs(kPromptA, {});
  mixer.set_inputs(kPromptA, {1.0f});
  // The empty weight list published nothing; the single step comes from the blend at weight 1.
  ASSERT_TRUE(eventually([&] { return mixer.generation() == 2; }));
  ASSERT_TRUE(mixer.get_result(kPromptA, tokens));
  EXPECT_EQ(tokens, FakeEngine::tokens_for(engine.encode_result.data()));
}

}  // namespace

// The blend on the real engine: generated quantiser and codebooks. Kept out of
// the ThreadSanitizer tree, whose runtime does not see inside the tensor runtime.
#if !defined(__SANITIZE_THREAD__)

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "style/mlx_engine.h"
#include "style/style_resources.h"

namespace {

using quillon::core::MLXEngine;
using tamboril::testing::kStyleSubDir;
using tamboril::testing::StyleResources;
namespace fx = tamboril::fixtures;

// Used both for the model files and for the test's own copy of the codebooks. The expected
// directions hold only if the two match.
constexpr uint32_t kSeed = 5;

// Real quantiser and codebooks; encoding scripted.
class HybridEngine : public StyleEngineOps {
 public:
  // Borrows the engine, which must outlive this object, and owns the embedding.
  HybridEngine(MLXEngine& engine, std::vector<float> embedding) : engine_(engine), embedding_(std::move(embedding)) {}
  bool encode_audio_embedding(const float*, size_t, float* embedding) override {
    std::copy(embedding_.begin(), embedding_.end(), embedding);
    return true;
  }
  bool quantize_tonalis_embedding(const float* embedding, std::vector<int>& tokens) override {
    return engine_.quantize_tonalis_embedding(embedding, tokens);
  }
  bool dequantize_tonalis_tokens(const int* tokens, size_t count, float* embedding) const override {
    return engine_.dequantize_tonalis_tokens(tokens, count, embedding);
  }

 private:
  MLXEngine& engine_;
  std::vector<float> embedding_;
};

// The tests share one loaded engine and one resources folder through static pointers.
class RealEngineBlend : public ::testing::Test {
 protected:
  // Runs once for the suite. The load result is kept for SetUp to check, and what loading prints
  // to standard error is dropped.
  static void SetUpTestSuite() {
    res_ = new StyleResources(/*with_optional=*/false, /*with_spm=*/true, kSeed);
    engine_ = new MLXEngine();
    testing::internal::CaptureStderr();
    loaded_ = engine_->init_assets(res_->root.path().c_str(), kStyleSubDir);
    testing::internal::GetCapturedStderr();
    books_ = new std::vector<float>(fx::make_codebooks(kSeed));
  }
  static void TearDownTestSuite() {
    // The engine goes first, as deleting the resources removes the folder it was loaded from.
    delete engine_;
    delete res_;
    delete books_;
  }
  void SetUp() override {
    ASSERT_TRUE(loaded_);
    ASSERT_TRUE(engine_->has_tonalis_codebooks());
  }

  // The prompt's direction from the generated codebooks, in double.
  static std::vector<double> dequantised(const std::vector<int>& tokens) {
    std::vector<double> d(kDim, 0.0);
    for (size_t l = 0; l < tokens.size() && l < 12; ++l) {
      if (tokens[l] < 0) continue;
      // The codebooks lie flat by level, code and component: code 5 on level 2 starts at (2 * 1024
      // + 5) * kDim = 2053 * kDim.
      const float* word = books_->data() + (l * 1024 + static_cast<size_t>(tokens[l])) * kDim;
      for (int k = 0; k < kDim; ++k) d[static_cast<size_t>(k)] += word[k];
    }
    return d;
  }

  static std::vector<int> quantized(const std::vector<float>& e) {
    std::vector<int> t;
    // Not an ASSERT, because those macros need a function that returns void.
    EXPECT_TRUE(engine_->quantize_tonalis_embedding(e.data(), t));
    return t;
  }

  static StyleResources* res_;
  static MLXEngine* engine_;
  static bool loaded_;
  static std::vector<float>* books_;
};

StyleResources* RealEngineBlend::res_ = nullptr;
MLXEngine* RealEngineBlend::engine_ = nullptr;
bool RealEngineBlend::loaded_ = false;
std::vector<float>* RealEngineBlend::books_ = nullptr;

// The expected direction is computed here in double and sent through the same real quantiser, so a
// difference in the tokens points to the blend and not to the models.
TEST_F(RealEngineBlend, BlendQuantisesTheWeightedDirectionWithTheRealCodebooks) {
  const std::vector<int> prompt = quantized(wave(0.02, 0.5));
  const std::vector<float> e = wave(0.05, 0.3);
  const std::vector<int> live = quantized(e);
  // With equal codes at both ends, the comparisons below could not tell a blend from either input.
  ASSERT_NE(prompt, live);

  struct Case {
    std::vector<int> prompt;
    float weight;
    double live_share;  // live weight in the quantised direction
  };
  std::vector<int> partly = prompt;
  // Keeps levels 0 to 3 and masks 4 to 11, so the prompt's direction comes from four codewords.
  for (size_t l = 4; l < partly.size(); ++l) partly[l] = -1;
  const std::vector<Case> cases = {{prompt, 0.3f, 0.3}, {prompt, 0.6f, 0.6}, {partly, 0.3f, 0.3},
                                   {prompt, 1.0f, 1.0}, {prompt, 2.0f, 1.0}, {kMasked, 0.3f, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "weight " << c.weight << " codes " << c.prompt[5]);
    const std::vector<double> d = dequantised(c.prompt);
    double dn = 0.0;
    for (double x : d) dn += x * x;
    dn = std::sqrt(dn);
    std::vector<double> acc(kDim);
    for (size_t k = 0; k < acc.size(); ++k) {
      acc[k] = (c.live_share < 1.0 ? (1.0 - c.live_share) * d[k] / dn : 0.0) + c.live_share * e[k];
    }
    std::vector<int> tokens;
    ASSERT_TRUE(blend_style_tokens(engine_, c.prompt, {{e.data(), c.weight}}, tokens));
    EXPECT_EQ(tokens, quantized(unit(acc)));
    if (c.live_share >= 1.0) {
      EXPECT_EQ(tokens, live);
    }
    // A light blend must land on codes of its own, neither the prompt's nor the live style's.
    if (c.weight == 0.3f && c.prompt == prompt) {
      EXPECT_NE(tokens, prompt);
      EXPECT_NE(tokens, live);
    }
  }
}

// Weight 0.3 needs the codebooks; weight 1 skips them but still needs the quantiser. Both calls
// fail and leave tokens at {3}.
TEST_F(RealEngineBlend, AnEngineWithoutCodebooksOrQuantizerFails) {
  MLXEngine empty;
  const std::vector<int> prompt = quantized(wave(0.02, 0.5));
  const std::vector<float> e = wave(0.05, 0.3);
  std::vector<int> tokens = {3};
  EXPECT_FALSE(blend_style_tokens(&empty, prompt, {{e.data(), 0.3f}}, tokens));
  EXPECT_FALSE(blend_style_tokens(&empty, prompt, {{e.data(), 1.0f}}, tokens));
  EXPECT_EQ(tokens, std::vector<int>{3});
  // Nothing to blend: the prompt, whatever the engine.
  EXPECT_TRUE(blend_style_tokens(&empty, prompt, {{e.data(), 0.0f}}, tokens));
  EXPECT_EQ(tokens, prompt);
}

TEST_F(RealEngineBlend, MixerThreadsDeliverTheRealBlendAndLiveTokens) {
  const std::vector<int> prompt = quantized(wave(0.02, 0.5));
  const std::vector<float> e = wave(0.05, 0.3);
  HybridEngine hybrid(*engine_, e);
  LiveStyleSource source("input");
  StyleMixer mixer;
  Player player(source, mixer);
  Captured out;
  mixer.start(&hybrid, {&source});
  mixer.set_inputs(prompt, {0.3f});
  ASSERT_EQ(player.push(200), 1);
  // The live tokens and the blend, in either order (and the blend once more
  // when the embedding landed during the pass the inputs started).
  ASSERT_TRUE(eventually([&] { return mixer.generation() >= 2; }));
  mixer.stop();
  out.take();

  std::vector<float> embedding;
  ASSERT_TRUE(source.get_embedding(embedding));
  std::vector<int> expected;
  ASSERT_TRUE(blend_style_tokens(engine_, prompt, {{embedding.data(), 0.3f}}, expected));
  std::vector<int> tokens;
  ASSERT_TRUE(mixer.get_result(prompt, tokens));
  EXPECT_EQ(tokens, expected);
  ASSERT_TRUE(mixer.get_live_input_tokens(tokens));
  EXPECT_EQ(tokens, quantized(embedding));
}

// Bound to the real engine itself: without audio models every window fails to
// encode, is reported, and leaves the source's history alone.
TEST_F(RealEngineBlend, MixerOnTheEngineReportsWindowsItCannotEncode) {
  LiveStyleSource source("input");
  StyleMixer mixer;
  Player player(source, mixer);
  const std::string line = "[tamboril] Live style (input): Tonalis failed to encode the window.\n";
  // Standard error goes to a file that the test can watch.
  const std::string err_path = res_->root.file("stderr.txt");
  // Empties the stream first, so text buffered earlier does not land in the file.
  std::fflush(stderr);
  // Keeps the real standard error open under another descriptor, to be put back at the end.
  const int saved = dup(2);
  const int fd = open(err_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  // Descriptor 2 still refers to the file, so this one is no longer needed.
  close(fd);
  // Reopens the file on every call, so polling sees what has been written since.
  const auto err_text = [&] {
    std::ifstream f(err_path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  Captured out;
  mixer.start(engine_, {&source});
  mixer.start(engine_, {&source});  // already running with these: nothing happens
  mixer.set_inputs({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {0.5f});
  EXPECT_EQ(player.push(200), 1);
  EXPECT_TRUE(eventually([&] { return err_text().size() >= line.size(); }));
  // Joins the threads before standard error is put back, so none of their output goes astray.
  mixer.stop();
  out.take();
  dup2(saved, 2);
  close(saved);
  // Exactly one line for the one window.
  EXPECT_EQ(err_text(), line);
  EXPECT_EQ(source.version(), 0u);
  EXPECT_EQ(mixer.generation(), 0u);
}

}  // namespace

#endif  // !__SANITIZE_THREAD__
