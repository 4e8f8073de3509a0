// The render and capture paths under the real-time checker, on the
// in-process fake backend: a device thread plays the output rings (fed by a
// stand-in for the inference thread) and records what it played back into
// the capture chain, at 48 kHz and at 44.1 kHz (through the converter),
// while the main thread pauses and starts the audio, the stream reports a
// change and a calibration runs from start to end. After warm-up the audio
// callbacks make no allocation and take no lock but the calibration
// engine's mutex during the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "audio/audio_io.h"
#include "audio/device_backend_fake.h"
#include "audio/monotonic_clock.h"
#include "platform/main_queue.h"
#include "processor/tamboril_processor.h"
#include "realtime_guard.h"
#include "ring_feeder.h"

namespace tamboril::audio {
namespace {

using calibration::CalibrationMode;
using tamboril::testing::RealtimeGuard;
using testing::FakeBackend;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class AudioRealtimeTest : public ::testing::TestWithParam<double> {
 protected:
  AudioRealtimeTest() {
    processor.ring_L_.set_virtual_capacity(4096);
    processor.ring_R_.set_virtual_capacity(4096);
    processor.ring_mic_L_.set_virtual_capacity(8192);
    processor.ring_mic_R_.set_virtual_capacity(8192);
    backend->outputs = {{1, "speakers", "Speakers", 2, 48000.0}};
    backend->inputs = {{1, "interface", "Interface", 2, GetParam()}};
    backend->default_output = "speakers";
    backend->default_input = "interface";
  }
  ~AudioRealtimeTest() override {
    io.reset();
    g_main_context_unref(context);
  }

  TamborilProcessor processor;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  GMainContext* context = g_main_context_new();
  platform::MainQueue queue{context};
  std::unique_ptr<TamborilAudioIO> io;
};

TEST_P(AudioRealtimeTest, CallbacksNeitherAllocateNorLock) {
  const double input_rate = GetParam();
  io = std::make_unique<TamborilAudioIO>(&processor, backend, &queue);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(io->setup());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(io->isInputRunning());
  ASSERT_EQ(io->inputChain()->has_converter(), input_rate != 48000.0);
  FakeBackend::Output* output = backend->output;
  FakeBackend::Input* input = backend->input;
  ASSERT_TRUE(output && input);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> cycles{0};
  RingFeeder feeder(processor, std::chrono::milliseconds(1));
  // The device: each cycle renders 512 frames and records them back (the
  // input at its own rate, in callbacks of varying length). The render and
  // capture functions mark the thread as an audio callback themselves.
  std::thread device([&] {
    std::vector<float> left(512), right(512), recorded(2 * 1200);
    const std::uint32_t input_frames[] = {441, 512, 1100, 256, 480};
    const auto period = std::chrono::microseconds(2000);  // about five times real time
    auto next = std::chrono::steady_clock::now();
    for (uint64_t cycle = 0; !stop; ++cycle) {
      const std::uint64_t t = calibration::monotonic_now_ns();
      output->render(left.data(), right.data(), 512, t);
      const std::uint32_t frames = input_frames[cycle % 5];
      for (std::uint32_t i = 0; i < frames; ++i) {
        recorded[2 * i] = 0.5f * left[i % 512];
        recorded[2 * i + 1] = 0.5f * right[i % 512];
      }
      input->capture(recorded.data(), frames, t);
      if (cycle % 200 == 199) output->on_change();  // a stream move, reported on the audio thread
      cycles.store(cycle + 1);
      next += period;
      std::this_thread::sleep_until(next);
    }
  });
  auto run_cycles = [&](uint64_t n) {
    const uint64_t target = cycles.load() + n;
    return wait_for([&] { return cycles.load() >= target; });
  };

  ASSERT_TRUE(run_cycles(300));  // warm-up
  RealtimeGuard guard;
  guard.allow_calibration_lock(processor.calibration_engine_);

  // Pause and play again: the capture chain is disabled and re-enabled, and
  // its converter is reset on the input thread.
  for (int i = 0; i < 3; ++i) {
    io->pause();
    ASSERT_TRUE(run_cycles(50));
    io->start();
    ASSERT_TRUE(run_cycles(50));
  }
  // A whole calibration run through the device's loopback.
  ASSERT_TRUE(processor.calibration_engine_.start(CalibrationMode::Sweep, 5.0, 2.0f, 0.0, 32.0));
  EXPECT_TRUE(wait_for([&] { return calibration::is_resting(processor.calibration_engine_.state_.load()); }));
  ASSERT_TRUE(run_cycles(300));
  guard.disarm();
  stop = true;
  device.join();
  feeder.stop();

  EXPECT_EQ(guard.total(), 0u) << guard.report();
  // The stream changes reached the main queue.
  ::testing::internal::CaptureStderr();
  EXPECT_GT(queue.drain(), 0u);
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find("[tamboril] Output configuration changed; restarting output."),
      std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(InputRates, AudioRealtimeTest, ::testing::Values(48000.0, 44100.0),
                         [](const ::testing::TestParamInfo<double>& rate) {
                           return rate.param == 48000.0 ? "Capture48k" : "Capture44k1";
                         });

}  // namespace
}  // namespace tamboril::audio
