// The output render block against rings and atomics of its own: exact
// samples, gains, underrun counting and the calibration hand-off.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/output_render.h"

namespace tamboril::audio {
namespace {

// Each test builds a fresh fixture, sets its inputs and calls render directly on the test thread,
// so no audio device or callback thread takes part. The results are read back from the output
// buffers, the fill left in the rings, the underrun count and, in one test, stderr. Expected
// samples repeat the float arithmetic of fill, which is why they can be compared for exact
// equality.
struct RenderFixture {
  RingBuffer ring_L, ring_R;
  std::atomic<float> volume{1.0f};
  std::atomic<float> gain_db{0.0f};
  std::atomic<bool> file_output{false};
  calibration::CalibrationEngine engine;
  // Holds the addresses of the members above, so it is declared last: it is built after them and
  // destroyed before them.
  OutputRenderer renderer{OutputSources{&ring_L, &ring_R, &volume, &gain_db, &file_output, &engine}};

  RenderFixture() {
    ring_L.set_virtual_capacity(8192);
    ring_R.set_virtual_capacity(8192);
  }
  // This body runs before any member is destroyed, so the engine is back in Idle when its own
  // destructor starts, whatever state a test stored.
  ~RenderFixture() { engine.state_.store(calibration::EngineState::Idle); }

  // Pushes `n` samples valued base + i * 0.001.
  static void fill(RingBuffer& ring, int n, float base) {
    // With n = 0 the vector is empty and the push has length zero, which leaves the ring empty.
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = base + 0.001f * static_cast<float>(i);
    ring.push(v.data(), v.size());
  }
};

TEST(OutputRender, PopsBothRingsAndZeroFillsAShortRing) {
  struct Case {
    int fill_left, fill_right, frames;
    int want_underruns;
  };
  // An underrun is counted once per render call, not per ring or per missing sample: the last case
  // starves both sides and still expects 1.
  const Case cases[] = {{600, 600, 512, 0}, {100, 512, 512, 1}, {512, 0, 512, 1}, {0, 0, 256, 1}};
  for (const Case& c : cases) {
    RenderFixture f;
    RenderFixture::fill(f.ring_L, c.fill_left, 0.1f);
    RenderFixture::fill(f.ring_R, c.fill_right, -0.2f);
    // The 9.0 prefill exposes any sample that render leaves unwritten, which a zeroed buffer would
    // hide.
    std::vector<float> left(c.frames, 9.0f), right(c.frames, 9.0f);
    testing::internal::CaptureStderr();
    f.renderer.render(left.data(), right.data(), c.frames, 1);
    testing::internal::GetCapturedStderr();
    for (int i = 0; i < c.frames; ++i) {
      const float want_l = i < c.fill_left ? 0.1f + 0.001f * static_cast<float>(i) : 0.0f;
      const float want_r = i < c.fill_right ? -0.2f + 0.001f * static_cast<float>(i) : 0.0f;
      ASSERT_EQ(left[i], want_l) << "left " << i << " fill " << c.fill_left;
      ASSERT_EQ(right[i], want_r) << "right " << i << " fill " << c.fill_right;
    }
    EXPECT_EQ(f.renderer.underrun_count(), c.want_underruns);
    // 600 pushed less 512 rendered leaves 88; a short ring is drained to 0.
    EXPECT_EQ(f.ring_L.used(), static_cast<uint64_t>(std::max(0, c.fill_left - c.frames)));
  }
}

TEST(OutputRender, GainsFollowVolumeOutputGainAndFileOutput) {
  struct Case {
    float volume, gain_db;
    bool file_output;
  };
  const Case cases[] = {{0.5f, 6.0f, false}, {0.5f, 6.0f, true}, {1.0f, 0.0f, false}, {0.25f, -24.0f, true}};
  for (const Case& c : cases) {
    RenderFixture f;
    f.volume = c.volume;
    f.gain_db = c.gain_db;
    f.file_output = c.file_output;
    RenderFixture::fill(f.ring_L, 64, 0.3f);
    RenderFixture::fill(f.ring_R, 64, -0.4f);
    std::vector<float> left(64), right(64);
    f.renderer.render(left.data(), right.data(), 64, 1);
    // Keep this grouping, since the exact comparisons below depend on float rounding. For 0.25 and
    // -24 dB, g is about 0.0158, while with file output on the left side stays at 0.25.
    const float g = c.volume * std::pow(10.0f, c.gain_db / 20.0f);
    const float left_gain = c.file_output ? c.volume : g;
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(left[i], (0.3f + 0.001f * static_cast<float>(i)) * left_gain);
      ASSERT_EQ(right[i], (-0.4f + 0.001f * static_cast<float>(i)) * g);
    }
    EXPECT_EQ(f.renderer.underrun_count(), 0);
  }
  // The worked figure: 0.5 x 10^(6/20) is about 0.998.
  EXPECT_NEAR(0.5f * std::pow(10.0f, 0.3f), 0.9976f, 1e-4);
}

TEST(OutputRender, SingleBufferTakesTheRightRingLastAndOnlyTheLeftGain) {
  RenderFixture f;
  f.volume = 0.5f;
  f.gain_db = 6.0f;
  f.file_output = true;  // left gain 0.5, right gain about 0.998
  RenderFixture::fill(f.ring_L, 32, 0.1f);
  RenderFixture::fill(f.ring_R, 32, 0.6f);
  std::vector<float> mono(32);
  // Both channels share one buffer, so the right samples overwrite the left ones. The first sample
  // is 0.6 x 0.5 = 0.3; applying the right gain too would give about 0.299.
  f.renderer.render(mono.data(), mono.data(), 32, 1);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(mono[i], (0.6f + 0.001f * static_cast<float>(i)) * 0.5f);
  EXPECT_EQ(f.ring_L.used(), 0u);
  EXPECT_EQ(f.ring_R.used(), 0u);
}

TEST(OutputRender, UnderrunLineAtCountsOneHundredAndOneAndTwoHundredOne) {
  RenderFixture f;
  std::vector<float> left(16), right(16);
  testing::internal::CaptureStderr();
  // Both rings stay empty, so every call is an underrun, but only one in a hundred prints.
  for (int i = 0; i < 201; ++i) f.renderer.render(left.data(), right.data(), 16, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[tamboril] WARNING: Audio output underrun! count=1\n"
            "[tamboril] WARNING: Audio output underrun! count=101\n"
            "[tamboril] WARNING: Audio output underrun! count=201\n");
  EXPECT_EQ(f.renderer.underrun_count(), 201);
}

TEST(OutputRender, CalibrationStatesOwnTheOutputAndLeaveTheRingsAlone) {
  using calibration::EngineState;
  for (EngineState s : {EngineState::MeasuringSilence, EngineState::RecordingTail, EngineState::Analyzing}) {
    RenderFixture f;
    RenderFixture::fill(f.ring_L, 100, 0.5f);
    RenderFixture::fill(f.ring_R, 100, 0.5f);
    // Storing the state directly is enough to steer render, with no measurement started.
    f.engine.state_.store(s);
    std::vector<float> left(64, 7.0f), right(64, 7.0f);
    f.renderer.render(left.data(), right.data(), 64, 1);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(left[i] == 0.0f && right[i] == 0.0f);
    EXPECT_EQ(f.ring_L.used(), 100u);
    EXPECT_EQ(f.ring_R.used(), 100u);
    EXPECT_EQ(f.renderer.underrun_count(), 0);
  }
  for (EngineState s : {EngineState::Idle, EngineState::Complete, EngineState::Failed}) {
    RenderFixture f;
    RenderFixture::fill(f.ring_L, 64, 0.5f);
    RenderFixture::fill(f.ring_R, 64, 0.5f);
    f.engine.state_.store(s);
    std::vector<float> left(64), right(64);
    f.renderer.render(left.data(), right.data(), 64, 1);
    // Unity gain passes the first sample unchanged, and the emptied left ring shows that all 64
    // frames were taken.
    EXPECT_EQ(left[0], 0.5f);
    EXPECT_EQ(f.ring_L.used(), 0u);
  }
}

}  // namespace
}  // namespace tamboril::audio
