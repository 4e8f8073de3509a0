// The capture chain against rings of its own: channel modes, whole-chunk
// pushes per ring, the meters of a disabled chain, resampling and the
// converter reset done by the input thread.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "audio/input_capture.h"

namespace tamboril::audio {
namespace {

struct CaptureFixture {
  RingBuffer mic_L, mic_R;
  std::atomic<int> mode{0};
  calibration::CalibrationEngine engine;
  InputCapture chain{InputSinks{&mic_L, &mic_R, &mode, &engine}};

  CaptureFixture() {
    mic_L.set_virtual_capacity(8192);
    mic_R.set_virtual_capacity(8192);
  }

  std::vector<float> drain(RingBuffer& ring) {
    std::vector<float> v(ring.used());
    ring.pop(v.data(), v.size());
    return v;
  }
};

// `frames` interleaved frames whose channel k holds (k + 1) / 10 + i / 100000.
std::vector<float> tagged(int channels, int frames) {
  std::vector<float> v(static_cast<size_t>(channels) * frames);
  for (int i = 0; i < frames; ++i)
    for (int k = 0; k < channels; ++k) v[static_cast<size_t>(i) * channels + k] = 0.1f * (k + 1) + 1e-5f * i;
  return v;
}

TEST(InputCapture, ChannelModesPickTheSourceChannels) {
  struct Case {
    int mode, channels, left, right;
  };
  const Case cases[] = {{0, 1, 0, 0}, {0, 2, 0, 1},  {3, 2, 0, 0},  {-2, 2, 1, 1}, {-1, 2, 0, 1},
                        {1, 2, 0, 0}, {2, 2, 1, 1},  {2, 4, 1, 1},  {-3, 4, 2, 3}, {4, 4, 3, 3},
                        {5, 4, 0, 0}, {-4, 4, 3, 3}, {-5, 4, 0, 0}, {0, 4, 0, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(input_source_channels(c.mode, c.channels), std::make_pair(c.left, c.right))
        << "mode " << c.mode << " channels " << c.channels;
    CaptureFixture f;
    f.mode = c.mode;
    ASSERT_TRUE(f.chain.configure(48000.0, c.channels, 4096, nullptr));
    f.chain.enabled = true;
    const std::vector<float> in = tagged(c.channels, 300);
    f.chain.process(in.data(), 300, 1);
    const auto l = f.drain(f.mic_L), r = f.drain(f.mic_R);
    ASSERT_EQ(l.size(), 300u);
    ASSERT_EQ(r.size(), 300u);
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(l[i], in[static_cast<size_t>(i) * c.channels + c.left]) << "mode " << c.mode;
      ASSERT_EQ(r[i], in[static_cast<size_t>(i) * c.channels + c.right]) << "mode " << c.mode;
    }
  }
}

TEST(InputCapture, ChunksOf512AreTakenWholeOrDroppedPerRing) {
  CaptureFixture f;
  ASSERT_TRUE(f.chain.configure(48000.0, 2, 4096, nullptr));
  EXPECT_FALSE(f.chain.has_converter());
  f.chain.enabled = true;
  // Left room 600: the chunks of 512, 512 and 76 frames go in, are dropped
  // and go in; right room 300 takes only the last chunk.
  f.mic_L.set_virtual_capacity(600);
  f.mic_R.set_virtual_capacity(300);
  const std::vector<float> in = tagged(2, 1100);
  f.chain.process(in.data(), 1100, 1);
  const auto l = f.drain(f.mic_L), r = f.drain(f.mic_R);
  ASSERT_EQ(l.size(), 588u);
  ASSERT_EQ(r.size(), 76u);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(l[i], in[2 * i]);
  for (int i = 0; i < 76; ++i) {
    ASSERT_EQ(l[512 + i], in[2 * (1024 + i)]);
    ASSERT_EQ(r[i], in[2 * (1024 + i) + 1]);
  }
}

TEST(InputCapture, DisabledChainFeedsOnlyTheMeters) {
  CaptureFixture f;
  ASSERT_TRUE(f.chain.configure(48000.0, 2, 4096, nullptr));
  std::vector<float> in = {0.1f, -0.2f, -0.7f, 0.3f, 0.2f, 0.1f};
  f.chain.process(in.data(), 3, 1);
  EXPECT_EQ(f.mic_L.used(), 0u);
  EXPECT_EQ(f.mic_R.used(), 0u);
  std::vector<float> quieter = {0.05f, 0.05f};
  f.chain.process(quieter.data(), 1, 1);  // the peaks never fall by themselves
  float l = -1, r = -1;
  f.chain.take_peaks(l, r);
  EXPECT_EQ(l, 0.7f);
  EXPECT_EQ(r, 0.3f);
  f.chain.take_peaks(l, r);
  EXPECT_EQ(l, 0.0f);
  EXPECT_EQ(r, 0.0f);
}

TEST(InputCapture, ConverterOnlyBeyondHalfAHertz) {
  EXPECT_EQ(resampled_capacity_for(44100.0), 590u);
  CaptureFixture f;
  ASSERT_TRUE(f.chain.configure(48000.3, 2, 4096, nullptr));
  EXPECT_FALSE(f.chain.has_converter());
  std::string line;
  ASSERT_TRUE(f.chain.configure(44100.0, 2, 4096, &line));
  EXPECT_TRUE(f.chain.has_converter());
  EXPECT_EQ(f.chain.resampled_capacity(), 590u);
  EXPECT_EQ(line, "[tamboril] Resampling input 44100 Hz -> 48000 Hz.");
  f.chain.release();
  EXPECT_FALSE(f.chain.configured());
}

// One second of a 441 Hz tone at 44.1 kHz in 441-frame callbacks comes out
// at 48 kHz: about 48,000 frames of a 441 Hz tone at the same level.
TEST(InputCapture, ResamplesToFortyEightKilohertz) {
  CaptureFixture f;
  ASSERT_TRUE(f.chain.configure(44100.0, 2, 4096, nullptr));
  f.chain.enabled = true;
  std::vector<float> out;
  std::vector<float> in(441 * 2);
  for (int cb = 0; cb < 100; ++cb) {
    for (int i = 0; i < 441; ++i) {
      const double t = (cb * 441 + i) / 44100.0;
      in[2 * i] = in[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 441.0 * t));
    }
    f.chain.process(in.data(), 441, 1);
    const auto l = f.drain(f.mic_L);
    f.drain(f.mic_R);
    out.insert(out.end(), l.begin(), l.end());
  }
  EXPECT_GT(out.size(), 47000u);
  EXPECT_LE(out.size(), 48000u);
  // Steady part: rising zero crossings over 0.5 s, and the peak level.
  int crossings = 0;
  float peak = 0.0f;
  for (size_t i = 12000; i < 36000; ++i) {
    if (out[i - 1] < 0.0f && out[i] >= 0.0f) ++crossings;
    peak = std::max(peak, std::fabs(out[i]));
  }
  EXPECT_NEAR(crossings, 220, 1);  // 441 Hz x 0.5 s
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

// After a reset the converter starts over: the same input gives exactly
// what a fresh converter gives, whatever it converted before.
TEST(InputCapture, ConverterResetStartsOver) {
  CaptureFixture used, fresh;
  for (CaptureFixture* f : {&used, &fresh}) {
    ASSERT_TRUE(f->chain.configure(44100.0, 2, 4096, nullptr));
    f->chain.enabled = true;
  }
  std::vector<float> noise(2 * 441);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<float>((i * 7919) % 201) / 100.0f - 1.0f;
  for (int cb = 0; cb < 20; ++cb) used.chain.process(noise.data(), 441, 1);
  used.drain(used.mic_L);
  used.drain(used.mic_R);
  used.chain.request_converter_reset();
  std::vector<float> out_used, out_fresh;
  const std::vector<float> in = tagged(2, 441);
  for (int cb = 0; cb < 10; ++cb) {
    used.chain.process(in.data(), 441, 1);
    fresh.chain.process(in.data(), 441, 1);
    const auto a = used.drain(used.mic_L), b = fresh.drain(fresh.mic_L);
    out_used.insert(out_used.end(), a.begin(), a.end());
    out_fresh.insert(out_fresh.end(), b.begin(), b.end());
  }
  ASSERT_GT(out_fresh.size(), 4000u);
  EXPECT_EQ(out_used, out_fresh);
}

// Resets requested from the main thread while the input thread converts:
// only the input thread touches the converter in use.
TEST(InputCapture, ConverterResetIsCarriedOutByTheInputThread) {
  CaptureFixture f;
  ASSERT_TRUE(f.chain.configure(44100.0, 2, 4096, nullptr));
  f.chain.enabled = true;
  constexpr int kResets = 50;
  std::atomic<bool> done{false};
  std::atomic<int> resets{0};
  std::atomic<uint64_t> frames_out{0};
  std::thread input([&] {
    std::vector<float> in(441 * 2, 0.25f);
    std::vector<float> scratch(8192);
    // 400 callbacks at least, and on until the main thread has asked for
    // its resets: they fall while this thread converts, at any speed of
    // either thread.
    for (int cb = 0; cb < 400 || resets.load() < kResets; ++cb) {
      f.chain.process(in.data(), 441, 1);
      frames_out += f.mic_L.pop(scratch.data(), f.mic_L.used());
      f.mic_R.pop(scratch.data(), f.mic_R.used());
    }
    done = true;
  });
  while (!done) {
    f.chain.request_converter_reset();
    ++resets;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  input.join();
  EXPECT_GE(resets.load(), kResets);
  EXPECT_GT(frames_out.load(), 100000u);  // the stream went on through the resets
}

}  // namespace
}  // namespace tamboril::audio
