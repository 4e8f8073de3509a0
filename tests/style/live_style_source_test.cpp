// The live style source: window timing and layout, the 48 -> 16 kHz
// decimation, gain and gate, the pending-window exchange, the embedding
// history, and a push path that allocates nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "style/live_style_source.h"
#include "support/captured_output.h"

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define TAMBORIL_COUNT_ALLOCATIONS 1
// Counts operator new calls made while this thread has counting switched on.
namespace {
thread_local bool g_counting = false;
std::atomic<long> g_allocations{0};
}  // namespace
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (g_counting) g_allocations.fetch_add(1);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using tamboril::LiveStyleSource;
using tamboril::testing::Captured;

constexpr int kFrame = LiveStyleSource::kFrameSamples;
constexpr int kWindow = LiveStyleSource::kWindowSamples;
constexpr int kDim = LiveStyleSource::kEmbeddingSize;

const std::string kWaitingLine =
    "[tamboril] Live style (input): waiting for 8 s of audio before the first embedding.\n";
const std::string kGateLine = "[tamboril] Live style (input): window below RMS floor, keeping the style so far.\n";

// A test signal whose neighbouring samples differ strongly, so any slip of
// the decimation's alignment or averaging shows.
double signal_at(uint64_t j) {
  const double x = static_cast<double>(j);
  return 0.4 * std::sin(0.0123 * x) + 0.2 * std::sin(1.7 * x);
}

// Feeds frames of a signal given by absolute sample index; remembers every
// sample pushed.
struct Feeder {
  explicit Feeder(LiveStyleSource& s) : source(s) {}

  template <class F>
  bool push(F value_at) {
    frame.resize(kFrame);
    for (int i = 0; i < kFrame; ++i) {
      frame[static_cast<size_t>(i)] = static_cast<float>(value_at(pushed.size()));
      pushed.push_back(frame[static_cast<size_t>(i)]);
    }
    return source.push_frame(frame.data());
  }
  bool push_signal() { return push(signal_at); }
  bool push_constant(float v) {
    return push([v](uint64_t) { return v; });
  }

  // The expected window after `pushed`, for `recorded_frames` recorded frames,
  // computed in double; `lead` is returned through the argument.
  std::vector<double> expected_window(int recorded_frames, int& lead) const {
    const size_t recorded = static_cast<size_t>(recorded_frames) * kFrame;
    lead = static_cast<int>((480000 - recorded) / 3);
    std::vector<double> w(kWindow, 0.0);
    const size_t start = pushed.size() - recorded;
    for (int i = lead; i < kWindow; ++i) {
      const size_t j = start + static_cast<size_t>(i - lead) * 3;
      w[static_cast<size_t>(i)] = (static_cast<double>(pushed[j]) + pushed[j + 1] + pushed[j + 2]) / 3.0;
    }
    return w;
  }

  LiveStyleSource& source;
  std::vector<float> frame;
  std::vector<float> pushed;
};

double peak_of(const std::vector<double>& w) {
  double p = 0.0;
  for (double v : w) p = std::max(p, std::fabs(v));
  return p;
}

TEST(LiveStyleSource, WindowsAtFrames200And225ThenEvery25WithShrinkingLead) {
  struct Case {
    int frame;
    int recorded_frames;
    int lead;
  };
  const std::vector<Case> cases = {{200, 200, 32000}, {225, 225, 16000}, {250, 250, 0},
                                   {275, 250, 0},     {300, 250, 0},     {425, 250, 0}};
  LiveStyleSource source("input");
  Feeder feeder(source);
  size_t next = 0;
  std::vector<float> window;
  Captured out;
  for (int f = 1; f <= 430; ++f) {
    const bool handed = feeder.push_signal();
    const bool expected = next < cases.size() && cases[next].frame == f;
    const bool periodic = f >= 200 && (f - 200) % 25 == 0;
    ASSERT_EQ(handed, periodic) << "frame " << f;
    EXPECT_EQ(source.age_frames(), f < 200 ? -1 : (f - 200) % 25) << "frame " << f;
    if (!expected) continue;
    const Case& c = cases[next++];
    ASSERT_TRUE(source.take_window(window));
    ASSERT_EQ(window.size(), static_cast<size_t>(kWindow));
    int lead = 0;
    std::vector<double> ref = feeder.expected_window(c.recorded_frames, lead);
    ASSERT_EQ(lead, c.lead);
    const double gain = std::min(0.95 / peak_of(ref), 16.0);
    for (int i = 0; i < lead; ++i) ASSERT_EQ(window[static_cast<size_t>(i)], 0.0f) << i;
    for (int i = lead; i < kWindow; ++i) {
      ASSERT_NEAR(window[static_cast<size_t>(i)], ref[static_cast<size_t>(i)] * gain, 2e-6)
          << "frame " << f << " sample " << i;
    }
  }
  EXPECT_EQ(next, cases.size());
  EXPECT_EQ(out.take(), kWaitingLine);
}

TEST(LiveStyleSource, CaptureReportsTheUnscaledWindowAndChangesNoCounter) {
  LiveStyleSource source("input");
  float rms = -1.0f;
  float peak = -1.0f;
  source.capture(rms, peak);
  EXPECT_EQ(rms, 0.0f);
  EXPECT_EQ(peak, 0.0f);

  Feeder feeder(source);
  Captured out;
  for (int f = 1; f <= 120; ++f) feeder.push_signal();
  source.capture(rms, peak);
  int lead = 0;
  const std::vector<double> ref = feeder.expected_window(120, lead);
  double sum = 0.0;
  for (int i = lead; i < kWindow; ++i) sum += ref[static_cast<size_t>(i)] * ref[static_cast<size_t>(i)];
  EXPECT_NEAR(rms, std::sqrt(sum / (kWindow - lead)), 1e-6);
  EXPECT_NEAR(peak, peak_of(ref), 1e-6);
  // The first window still comes with the 200th frame.
  for (int f = 121; f < 200; ++f) ASSERT_FALSE(feeder.push_signal()) << f;
  source.capture(rms, peak);
  EXPECT_TRUE(feeder.push_signal());
  out.take();
}

TEST(LiveStyleSource, GainLiftsThePeakTo095AtMost16Times) {
  struct Case {
    float level;  // constant input
    float expected;
  };
  const std::vector<Case> cases = {
      {0.95f, 0.95f},      // already at the target: unscaled
      {0.5f, 0.95f},       // 1.9 times
      {-0.25f, -0.95f},    // by absolute value
      {0.01f, 0.16f},      // 95 times would be needed: 16
      {0.059375f, 0.95f},  // just at the cap
  };
  for (const Case& c : cases) {
    LiveStyleSource source("input");
    Feeder feeder(source);
    Captured out;
    for (int f = 1; f < 200; ++f) feeder.push_constant(c.level);
    ASSERT_TRUE(feeder.push_constant(c.level)) << c.level;
    out.take();
    std::vector<float> window;
    ASSERT_TRUE(source.take_window(window));
    EXPECT_EQ(window[0], 0.0f);
    EXPECT_EQ(window[31999], 0.0f);
    const float mean = (c.level + c.level + c.level) / 3.0f;
    const float gain = std::min(0.95f / std::fabs(mean), 16.0f);
    EXPECT_FLOAT_EQ(window[32000], c.expected) << c.level;
    EXPECT_EQ(window[kWindow - 1], mean * gain) << c.level;
    if (c.level == 0.95f) {
      EXPECT_EQ(window[kWindow - 1], 0.95f);
    }
  }
}

TEST(LiveStyleSource, SilenceFromTheStartNeverYieldsAWindowAndLogsOnlyTheWait) {
  LiveStyleSource source("input");
  Feeder feeder(source);
  Captured out;
  for (int f = 1; f <= 700; ++f) ASSERT_FALSE(feeder.push_constant(0.0f)) << f;
  // One flag serves both messages: the gate message waits for an accepted window.
  EXPECT_EQ(out.take(), kWaitingLine);
  EXPECT_EQ(source.age_frames(), -1);
  std::vector<float> window;
  EXPECT_FALSE(source.take_window(window));
}

TEST(LiveStyleSource, GateResetsTheCountersAndLogsOncePerEpisode) {
  LiveStyleSource source("input");
  Feeder feeder(source);
  std::vector<float> window;
  const auto quiet = [](uint64_t j) { return 0.001 * std::sin(0.05 * static_cast<double>(j)); };

  Captured out;
  for (int f = 1; f <= 200; ++f) feeder.push_signal();
  ASSERT_TRUE(source.take_window(window));
  // Quiet input: windows go on while the loud audio is still in the ring.
  std::vector<int> handed;
  for (int f = 201; f <= 850; ++f) {
    if (feeder.push(quiet)) handed.push_back(f);
    if (f == 650) {
      EXPECT_EQ(source.age_frames(), 650 - 425);
    }
  }
  EXPECT_EQ(handed, (std::vector<int>{225, 250, 275, 300, 325, 350, 375, 400, 425}));
  // Gated at 450, retried 200 frames later (650) and gated again, then at 850.
  // Loud input from 851 on: the next window comes 200 frames after the reset at
  // 850, covering only what was recorded since.
  for (int f = 851; f <= 1050; ++f) {
    const bool got = feeder.push_signal();
    ASSERT_EQ(got, f == 1050) << f;
  }
  EXPECT_EQ(out.take(), kWaitingLine + kGateLine);
  ASSERT_TRUE(source.take_window(window));
  EXPECT_EQ(window[31999], 0.0f);
  EXPECT_NE(window[32000], 0.0f);
  EXPECT_EQ(source.age_frames(), 0);

  // After an accepted window the gate message is written again once.
  Captured out_again;
  for (int f = 1051; f <= 1400; ++f) feeder.push_constant(0.0f);
  EXPECT_EQ(out_again.take(), kGateLine);
}

TEST(LiveStyleSource, TakeWindowExchangesOnlyTheNewestPendingWindow) {
  LiveStyleSource source("input");
  Feeder feeder(source);
  Captured out;
  for (int f = 1; f <= 250; ++f) feeder.push_signal();  // windows at 200, 225, 250
  out.take();

  std::vector<float> window(10, 7.0f);
  ASSERT_TRUE(source.take_window(window));
  ASSERT_EQ(window.size(), static_cast<size_t>(kWindow));
  EXPECT_NE(window[0], 0.0f);  // the 250th frame's window has no leading zeros

  // Nothing pending: the vector is resized and otherwise kept.
  const std::vector<float> kept = window;
  EXPECT_FALSE(source.take_window(window));
  EXPECT_EQ(window, kept);

  std::vector<float> small(10, 7.0f);
  EXPECT_FALSE(source.take_window(small));
  ASSERT_EQ(small.size(), static_cast<size_t>(kWindow));
  EXPECT_EQ(small[9], 7.0f);
  EXPECT_EQ(small[10], 0.0f);
  std::vector<float> large(kWindow + 5, 3.0f);
  EXPECT_FALSE(source.take_window(large));
  EXPECT_EQ(large.size(), static_cast<size_t>(kWindow));
  EXPECT_EQ(large.back(), 3.0f);
}

#ifdef TAMBORIL_COUNT_ALLOCATIONS
TEST(LiveStyleSource, PushFrameAllocatesNothing) {
  LiveStyleSource source("input");
  std::vector<float> loud(kFrame);
  for (int i = 0; i < kFrame; ++i)
    loud[static_cast<size_t>(i)] = static_cast<float>(signal_at(static_cast<uint64_t>(i)));
  const std::vector<float> silent(kFrame, 0.0f);
  int windows = 0;
  Captured out;
  g_allocations = 0;
  g_counting = true;
  // Warm-up with its message, windows, a gate with its message, warm-up again.
  for (int f = 1; f <= 400; ++f) windows += source.push_frame(loud.data()) ? 1 : 0;
  for (int f = 1; f <= 500; ++f) windows += source.push_frame(silent.data()) ? 1 : 0;
  g_counting = false;
  out.take();
  EXPECT_GT(windows, 5);
  EXPECT_EQ(g_allocations.load(), 0);
}
#endif

TEST(LiveStyleSource, DecayIsTheFloatNearestATenthOver29Steps) {
  EXPECT_EQ(LiveStyleSource::decay(), static_cast<float>(std::pow(0.1, 1.0 / 29.0)));
  float w = 1.0f;
  for (int k = 0; k < 29; ++k) w *= LiveStyleSource::decay();
  EXPECT_NEAR(w, 0.1f, 1e-6f);
}

TEST(LiveStyleSource, EmbeddingIsTheDecayedNormalisedHistoryOfThe30Newest) {
  LiveStyleSource source("input");
  std::vector<float> out(3, 42.0f);
  EXPECT_FALSE(source.get_embedding(out));
  EXPECT_EQ(out, std::vector<float>(3, 42.0f));

  std::vector<float> zero(kDim, 0.0f);
  source.set_embedding(zero.data());
  EXPECT_EQ(source.version(), 0u);
  EXPECT_FALSE(source.get_embedding(out));

  // Embedding k points along axis k, scaled by k + 2 (normalisation removes it).
  for (int k = 0; k <= 30; ++k) {
    std::vector<float> e(kDim, 0.0f);
    e[static_cast<size_t>(k)] = static_cast<float>(k + 2);
    source.set_embedding(e.data());
    ASSERT_EQ(source.version(), static_cast<uint64_t>(k + 1));
  }
  ASSERT_TRUE(source.get_embedding(out));
  ASSERT_EQ(out.size(), static_cast<size_t>(kDim));
  // The oldest of 31 has been dropped; axis 30 is newest (weight 1).
  std::vector<double> ref(kDim, 0.0);
  double w = 1.0;
  for (int k = 30; k >= 1; --k) {
    ref[static_cast<size_t>(k)] = w;
    w *= 0.92367083;
  }
  double norm = 0.0;
  for (double v : ref) norm += v * v;
  norm = std::sqrt(norm);
  for (int k = 0; k < kDim; ++k) {
    EXPECT_NEAR(out[static_cast<size_t>(k)], ref[static_cast<size_t>(k)] / norm, 1e-6) << k;
  }
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[1] / out[30], 0.1, 1e-5);

  // Another zero embedding changes nothing.
  source.set_embedding(zero.data());
  EXPECT_EQ(source.version(), 31u);
}

TEST(LiveStyleSource, ConstantEmbeddingsGiveThatEmbedding) {
  LiveStyleSource source("input");
  std::vector<float> e(kDim);
  double norm = 0.0;
  for (int k = 0; k < kDim; ++k) {
    e[static_cast<size_t>(k)] = std::cos(0.37f * static_cast<float>(k)) * 3.0f;
    norm += static_cast<double>(e[static_cast<size_t>(k)]) * e[static_cast<size_t>(k)];
  }
  norm = std::sqrt(norm);
  std::vector<float> out;
  for (int n = 1; n <= 40; ++n) {
    source.set_embedding(e.data());
    ASSERT_TRUE(source.get_embedding(out));
    for (int k = 0; k < kDim; ++k) {
      ASSERT_NEAR(out[static_cast<size_t>(k)], e[static_cast<size_t>(k)] / norm, 2e-6) << n << " " << k;
    }
  }
}

// The inference thread pushes while an encode thread takes windows and sets
// embeddings and a blend thread reads them.
TEST(LiveStyleSource, ThreadsShareWindowsAndEmbeddingsSafely) {
  LiveStyleSource source("input");
  std::atomic<bool> done{false};
  std::atomic<int> handed{0};
  std::atomic<int> taken{0};

  Captured out;
  std::thread encoder([&] {
    std::vector<float> window;
    std::vector<float> e(kDim);
    while (!done.load()) {
      if (!source.take_window(window)) {
        std::this_thread::yield();
        continue;
      }
      taken.fetch_add(1);
      for (int k = 0; k < kDim; ++k) e[static_cast<size_t>(k)] = window[static_cast<size_t>(k) * 150 + 40000] + 0.01f;
      source.set_embedding(e.data());
    }
  });
  std::atomic<bool> reader_ok{true};
  std::thread blender([&] {
    std::vector<float> e;
    uint64_t last = 0;
    while (!done.load()) {
      const uint64_t v = source.version();
      if (v < last) reader_ok = false;
      last = v;
      if (source.get_embedding(e)) {
        double n = 0.0;
        for (float x : e) n += static_cast<double>(x) * x;
        if (e.size() != static_cast<size_t>(kDim) || std::fabs(n - 1.0) > 1e-4) reader_ok = false;
      }
      std::this_thread::yield();
    }
  });
  std::vector<float> frame(kFrame);
  uint64_t j = 0;
  for (int f = 1; f <= 500; ++f) {
    for (float& v : frame) v = static_cast<float>(signal_at(j++));
    if (source.push_frame(frame.data())) handed.fetch_add(1);
    if (f % 25 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Let the encoder pick up a window, however slowly it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (taken.load() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  encoder.join();
  blender.join();
  out.take();
  EXPECT_EQ(handed.load(), 13);
  EXPECT_GE(taken.load(), 1);
  EXPECT_LE(taken.load(), handed.load());
  EXPECT_EQ(source.version(), static_cast<uint64_t>(taken.load()));
  EXPECT_TRUE(reader_ok.load());
}

}  // namespace
