// The whole measurement driven by two threads acting as the output and input
// audio threads of a simulated loopback, paced in real time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "audio/calibration_engine.h"
#include "audio/simulated_loopback.h"

namespace tamboril::calibration {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackConfig;
using testing::SimulatedLoopback;

struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<CalibrationResult> results;
  bool final_progress = false;
  float last_progress = 0.0f;

  void attach(CalibrationEngine& engine) {
    engine.progress_cb_ = [this](float p, const std::string&) {
      std::lock_guard<std::mutex> lock(mutex);
      last_progress = p;
      if (p >= 1.0f) final_progress = true;
      done.notify_all();
    };
    engine.completion_cb_ = [this](const CalibrationResult& r) {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(r);
      done.notify_all();
    };
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, timeout, [&] { return !results.empty(); });
  }
  bool wait_for_progress_above(float p, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, timeout, [&] { return last_progress > p; });
  }
};

struct LoopCase {
  double delay;
  std::uint32_t output_block;
  std::uint32_t input_block;
  std::int64_t input_origin;
  double gain;
};

void PrintTo(const LoopCase& c, std::ostream* os) {
  *os << "delay " << c.delay << ", blocks " << c.output_block << "/" << c.input_block << ", input origin "
      << c.input_origin << ", gain " << c.gain;
}

class CalibrationLoopback : public ::testing::TestWithParam<LoopCase> {};

TEST_P(CalibrationLoopback, ReportsTheSimulatedRoundTrip) {
  const LoopCase c = GetParam();
  LoopbackConfig config;
  config.delay_samples = c.delay;
  config.output_block = c.output_block;
  config.input_block = c.input_block;
  config.input_origin_samples = c.input_origin;
  config.gain = c.gain;
  config.noise_rms = 0.001;

  CalibrationEngine engine;
  Completion completion;
  completion.attach(engine);
  SimulatedLoopback loop(engine, config);
  loop.start();
  // Three device buffers of the larger side, as the front end allows.
  const double skew_limit_ms = 3.0 * std::max(c.output_block, c.input_block) / 48.0;
  ASSERT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, skew_limit_ms));
  ASSERT_TRUE(completion.wait(15s));
  loop.stop();

  const CalibrationResult r = completion.results[0];
  EXPECT_TRUE(r.success) << r.error_message;
  EXPECT_NEAR(r.hardware_rtl_samples, c.delay, 1.0);
  EXPECT_NEAR(r.hardware_rtl_ms, c.delay / 48.0, 1.0 / 48.0);
  EXPECT_NEAR(r.hardware_rtl_frames, c.delay / 1920.0, 1.0 / 1920.0);
  EXPECT_DOUBLE_EQ(r.suggested_offset_frames, CalibrationEngine::suggested_offset_frames(5.0, r.hardware_rtl_ms, 88.0));
  EXPECT_EQ(engine.state_.load(), EngineState::Complete);
}

INSTANTIATE_TEST_SUITE_P(Delays, CalibrationLoopback,
                         ::testing::Values(LoopCase{480, 512, 480, 0, 0.5},           // whole samples, 10 ms
                                           LoopCase{1234.25, 256, 1100, -3000, 0.8},  // fractional; input started first
                                           LoopCase{4800.5, 1024, 441, 700, 0.3},     // fractional; input started later
                                           LoopCase{28000, 512, 512, 0, 0.2},         // a wireless output
                                           LoopCase{60000, 480, 256, 0, 0.5}),  // 1.25 s, within the search window
                         [](const ::testing::TestParamInfo<LoopCase>& param_info) {
                           std::string delay = std::to_string(param_info.param.delay);
                           delay.erase(delay.find_last_not_of('0') + 1);
                           if (delay.back() == '.') delay.pop_back();
                           std::replace(delay.begin(), delay.end(), '.', 'p');
                           return "delay_" + delay + "_blocks_" + std::to_string(param_info.param.output_block) + "_" +
                                  std::to_string(param_info.param.input_block);
                         });

// A run on the simulated loopback of 50 ms (real time, blocks of 512), with
// the start-skew limit of three such blocks as the front end sets it.
CalibrationResult measureWith(LoopbackConfig config) {
  config.delay_samples = 2400;
  config.output_block = 512;
  config.input_block = 512;
  CalibrationEngine engine;
  Completion completion;
  completion.attach(engine);
  SimulatedLoopback loop(engine, config);
  loop.start();
  EXPECT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 3.0 * 512 / 48.0));
  EXPECT_TRUE(completion.wait(15s));
  loop.stop();
  return completion.results.empty() ? CalibrationResult{} : completion.results[0];
}

// A dropout before the signal or after it has played leaves the result:
// each start is read off its stream's cycle from the signal on.
TEST(CalibrationLoopbackTiming, DropoutsAwayFromTheSignalLeaveTheResult) {
  for (const EngineState state : {EngineState::MeasuringSilence, EngineState::RecordingTail}) {
    SCOPED_TRACE(state == EngineState::MeasuringSilence ? "during the baseline" : "in the tail");
    LoopbackConfig config;
    config.dropout_state = state;
    config.dropout_after_cycles = 3;
    config.dropout_samples = 4800;  // 100 ms
    const CalibrationResult r = measureWith(config);
    EXPECT_TRUE(r.success) << r.error_message;
    EXPECT_NEAR(r.hardware_rtl_samples, 2400.0, 1.0);
  }
}

// A dropout while the signal plays shifts the rest of it: the run fails
// instead of reporting the shifted peak (here 100 ms of silence after ten
// cycles; the limit is one device buffer of 512 frames).
TEST(CalibrationLoopbackTiming, DropoutWhileTheSignalPlaysFailsTheRun) {
  LoopbackConfig config;
  config.dropout_state = EngineState::PlayingSweep;
  config.dropout_after_cycles = 10;
  config.dropout_samples = 4800;
  const CalibrationResult r = measureWith(config);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error_message,
            "Audio playback was interrupted during the measurement. Close busy programs and try again (Output 100.0 "
            "ms late > 10.7 ms)");
}

// The click train finds the same round trip, but its impulse response is a
// tone burst whose sharpness stays near 1.3: it passes only a lowered bar.
TEST(CalibrationLoopbackPulse, ClickTrainMeasuresButIsNotSharp) {
  for (const float min_sharpness : {2.0f, 1.0f}) {
    LoopbackConfig config;
    config.delay_samples = 2400;
    config.gain = 1.0;
    config.noise_rms = 0.0003;  // about -70 dBFS: the clicks carry little energy
    CalibrationEngine engine;
    Completion completion;
    completion.attach(engine);
    SimulatedLoopback loop(engine, config);
    loop.start();
    ASSERT_TRUE(engine.start(CalibrationMode::Pulse, 5.0, min_sharpness, 88.0, 32.0));
    ASSERT_TRUE(completion.wait(15s));
    loop.stop();
    const CalibrationResult r = completion.results[0];
    std::printf("click train: lag %.3f, peak ratio %.1f, energy ratio %.2f, sharpness %.3f\n", r.hardware_rtl_samples,
                r.quality.peak_ratio, r.quality.energy_ratio, r.quality.peak_sharpness);
    EXPECT_NEAR(r.quality.peak_sharpness, 1.31f, 0.05f);
    if (min_sharpness > 1.5f) {
      // A failed result keeps the lag as recorded, without the start-skew
      // correction: off by at most the skew limit.
      EXPECT_NEAR(r.hardware_rtl_samples, 2400.0, 32 * 48.0);
      EXPECT_FALSE(r.success);
      EXPECT_EQ(engine.state_.load(), EngineState::Failed);
      EXPECT_EQ(r.error_message,
                "Impulse response peak not sharp enough. Hold wired headphones still near the mic (Sharpness 1.3 < "
                "2.0)");
    } else {
      EXPECT_NEAR(r.hardware_rtl_samples, 2400.0, 1.0);
      EXPECT_TRUE(r.success) << r.error_message;
      EXPECT_EQ(engine.state_.load(), EngineState::Complete);
    }
  }
}

TEST(CalibrationLoopbackCancel, CancelMidRunDeliversNothingAndFreesTheOutput) {
  LoopbackConfig config;
  config.delay_samples = 2400;
  CalibrationEngine engine;
  Completion completion;
  completion.attach(engine);
  SimulatedLoopback loop(engine, config);
  loop.start();
  ASSERT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 32.0));
  // Part of the response has been recorded: the signal plays, or its tail
  // is being recorded (2.5 s in all; a test thread that wakes late may find
  // the signal played out), and the engine fills the output either way.
  ASSERT_TRUE(completion.wait_for_progress_above(0.35f, 20s));
  const EngineState recording = engine.state_.load();
  ASSERT_TRUE(recording == EngineState::PlayingSweep || recording == EngineState::RecordingTail)
      << static_cast<int>(recording);
  engine.cancel();
  EXPECT_EQ(engine.state_.load(), EngineState::Idle);
  // The output goes back to the rings at once and stays there.
  const std::uint64_t freed = loop.cycles_left_to_rings();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (loop.cycles_left_to_rings() < freed + 100 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(loop.cycles_left_to_rings(), freed + 100);
  loop.stop();
  // cancel() joined the worker: nothing of the run can arrive any more.
  std::lock_guard<std::mutex> lock(completion.mutex);
  EXPECT_TRUE(completion.results.empty());
  EXPECT_FALSE(completion.final_progress);
}

}  // namespace
}  // namespace tamboril::calibration
