// A calibration measured through the render block and the capture chain:
// a simulated duplex device, paced in real time, plays what the render
// block gives and records it back after a known delay, at 48 kHz or at
// 44.1 kHz through the converter. The measured round trip matches the
// simulated one, and the processor's rings are left alone meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/input_capture.h"
#include "audio/monotonic_clock.h"
#include "audio/output_render.h"

namespace tamboril::audio {
namespace {

using calibration::CalibrationEngine;
using calibration::CalibrationMode;
using calibration::CalibrationResult;

struct Case {
  std::size_t delay_frames;  // device frames between playing and recording
  std::uint32_t period;      // frames per device cycle
};

TEST(InputCaptureCalibration, RoundTripThroughRenderAndCapture) {
  for (const Case c : {Case{960, 256}, Case{2400, 512}}) {
    RingBuffer ring_L, ring_R, mic_L, mic_R;
    ring_L.set_virtual_capacity(4096);
    ring_R.set_virtual_capacity(4096);
    mic_L.set_virtual_capacity(8192);
    mic_R.set_virtual_capacity(8192);
    const std::vector<float> marker(1000, 0.125f);
    ring_L.push(marker.data(), marker.size());
    ring_R.push(marker.data(), marker.size());
    std::atomic<float> volume{1.0f}, gain_db{0.0f};
    std::atomic<bool> file_output{false};
    std::atomic<int> mode{0};
    CalibrationEngine engine;
    OutputRenderer renderer(OutputSources{&ring_L, &ring_R, &volume, &gain_db, &file_output, &engine});
    InputCapture capture(InputSinks{&mic_L, &mic_R, &mode, &engine});
    ASSERT_TRUE(capture.configure(48000.0, 2, 4096, nullptr));
    // Disabled: only the calibration gets the samples (and the rings with it).

    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    CalibrationResult result;
    engine.completion_cb_ = [&](const CalibrationResult& r) {
      std::lock_guard<std::mutex> lock(m);
      result = r;
      finished = true;
      cv.notify_all();
    };
    // The device stops once the analysis begins, so that every cycle it ran
    // belonged to the measurement: the report that the analysis began waits
    // until the device has run its last cycle (before the engine can come
    // to rest and hand the output back to the rings).
    std::atomic<bool> stop{false};
    std::mutex device_mutex;
    std::condition_variable device_cv;
    bool device_stopped = false;
    engine.progress_cb_ = [&](float p, const std::string&) {
      if (p < 0.85f) return;
      stop = true;
      std::unique_lock<std::mutex> lock(device_mutex);
      device_cv.wait(lock, [&] { return device_stopped; });
    };
    ASSERT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 0.0, 32.0));

    // Both directions are stamped on the device's sample clock, as a device
    // stamps its cycles: a cycle the scheduler runs late keeps its place on
    // that clock (stamped with the moment it ran, it would look like an
    // output that ran dry while the signal played).
    std::thread device([&] {
      std::deque<float> line(c.delay_frames, 0.0f);
      std::vector<float> left(c.period), right(c.period), interleaved(2 * c.period);
      const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(c.period * 1e9 / 48000.0));
      auto next = std::chrono::steady_clock::now();
      const std::uint64_t origin = calibration::monotonic_now_ns();
      for (std::uint64_t position = 0; !stop; position += c.period) {
        const std::uint64_t t = origin + position * 1'000'000'000ULL / 48000;
        renderer.render(left.data(), right.data(), c.period, t);
        for (std::uint32_t i = 0; i < c.period; ++i) {
          line.push_back(left[i]);
          const float s = line.front();
          line.pop_front();
          interleaved[2 * i] = s;
          interleaved[2 * i + 1] = s;
        }
        capture.process(interleaved.data(), c.period, t);
        next += period;
        std::this_thread::sleep_until(next);
      }
      std::lock_guard<std::mutex> lock(device_mutex);
      device_stopped = true;
      device_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    const bool done = cv.wait_for(lock, std::chrono::seconds(15), [&] { return finished; });
    lock.unlock();
    stop = true;
    device.join();
    ASSERT_TRUE(done);
    ASSERT_TRUE(result.success) << result.error_message;
    EXPECT_NEAR(result.hardware_rtl_ms, static_cast<double>(c.delay_frames) / 48.0, 1.0)
        << "delay " << c.delay_frames << " period " << c.period;
    // The output rings kept their contents while the engine played.
    EXPECT_EQ(ring_L.used(), 1000u);
    EXPECT_EQ(ring_R.used(), 1000u);
  }
}

}  // namespace
}  // namespace tamboril::audio
