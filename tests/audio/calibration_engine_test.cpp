#include "audio/calibration_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/calibration_signals.h"
#include "audio/simulated_loopback.h"
#include "audio/sweep_generator.h"

namespace tamboril::calibration {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackConfig;
using testing::SimulatedLoopback;

// Generous bound for events that normally take well under a second (the
// analysis included, which is slow under a sanitizer).
constexpr auto kWait = 20s;

constexpr char kNoInput[] =
    "No audio input detected from microphone. Please ensure microphone permissions and input device are active.";
constexpr char kInputStopped[] = "Audio input stopped. Check your mic connection and try again.";

// Collects what the engine reports, from whichever thread it reports on.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<float, std::string>> progress;
  std::vector<CalibrationResult> completions;
  std::vector<std::chrono::steady_clock::time_point> completed_at;  // as each was reported

  void attach(CalibrationEngine& engine) {
    engine.progress_cb_ = [this](float p, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      progress.emplace_back(p, text);
    };
    engine.completion_cb_ = [this](const CalibrationResult& r) {
      std::lock_guard<std::mutex> lock(mutex);
      completions.push_back(r);
      completed_at.push_back(std::chrono::steady_clock::now());
      changed.notify_all();
    };
  }
  bool wait_for_completion(std::chrono::milliseconds timeout, std::size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return completions.size() >= count; });
  }
  std::size_t completion_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return completions.size();
  }
  bool saw_final_progress() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& p : progress) {
      if (p.first >= 1.0f) return true;
    }
    return false;
  }
};

// An engine whose analysis can be observed, blocked or made to throw, and
// whose worker can be made impossible to create.
class ProbeEngine : public CalibrationEngine {
 public:
  ~ProbeEngine() override {
    release_analysis();
    cancel();
  }

  bool fail_launch = false;
  bool throw_in_analysis = false;
  bool hold_analysis = false;
  std::vector<float> seen_recording;
  std::vector<float> seen_silence;
  std::size_t seen_level_samples = 0;
  std::promise<void> analysis_entered;

  void release_analysis() {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    released_ = true;
    hold_cv_.notify_all();
  }

 protected:
  std::thread launch_worker(std::function<void()> body) override {
    if (fail_launch) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return CalibrationEngine::launch_worker(std::move(body));
  }

  CalibrationResult analyze(std::span<const float> recorded, std::span<const float> silence, float min_sharpness,
                            std::size_t level_samples) override {
    seen_recording.assign(recorded.begin(), recorded.end());
    seen_silence.assign(silence.begin(), silence.end());
    seen_level_samples = level_samples;
    if (hold_analysis) {
      analysis_entered.set_value();
      std::unique_lock<std::mutex> lock(hold_mutex_);
      hold_cv_.wait(lock, [this] { return released_; });
    }
    if (throw_in_analysis) throw std::bad_alloc();
    return CalibrationEngine::analyze(recorded, silence, min_sharpness, level_samples);
  }

 private:
  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  bool released_ = false;
};

bool wait_for_state(const CalibrationEngine& engine, EngineState s, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (engine.state_.load() != s) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Starts a sweep run and feeds it a quiet baseline (a square wave at
// +-0.001, its input callback stamped at 1 s); true once the sweep plays.
bool start_sweep_past_baseline(CalibrationEngine& engine) {
  if (!engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 0.0, 32.0)) return false;
  std::vector<float> baseline(12000);
  for (std::size_t i = 0; i < baseline.size(); ++i) baseline[i] = i % 2 ? 0.001f : -0.001f;
  engine.capture_input(baseline.data(), nullptr, 12000, 1'000'000'000, 0);
  return wait_for_state(engine, EngineState::PlayingSweep, kWait);
}

LoopbackConfig fast_loopback() {
  LoopbackConfig config;
  config.real_time = false;
  return config;
}

TEST(CalibrationEngine, HooksLeaveTheAudioAloneWhileResting) {
  CalibrationEngine engine;
  EXPECT_EQ(engine.state_.load(), EngineState::Idle);
  std::vector<float> left(256, 0.7f), right(256, 0.7f);
  EXPECT_FALSE(engine.render_playback(left.data(), right.data(), 256, 1000));
  EXPECT_EQ(left[0], 0.7f);
  EXPECT_EQ(right[255], 0.7f);
  engine.capture_input(left.data(), right.data(), 256, 1000, 0);
  EXPECT_EQ(engine.last_result().error_message, "");
  EXPECT_FALSE(engine.last_result().success);
  EXPECT_EQ(engine.last_result().sample_rate, 48000.0);
}

TEST(CalibrationEngine, BaselinePlaysSilenceAndAveragesTheChannels) {
  ProbeEngine engine;
  Reports reports;
  reports.attach(engine);
  ASSERT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 32.0));
  EXPECT_EQ(engine.state_.load(), EngineState::MeasuringSilence);
  // A second start while the run is active is refused.
  EXPECT_FALSE(engine.start(CalibrationMode::Pulse, 5.0, 2.0f, 88.0, 32.0));

  std::vector<float> out_l(512, 0.7f), out_r(512, 0.7f);
  EXPECT_TRUE(engine.render_playback(out_l.data(), out_r.data(), 512, 1000));
  EXPECT_EQ(out_l[0], 0.0f);
  EXPECT_EQ(out_r[511], 0.0f);
  // Mono output buffer: the same buffer twice is written once.
  EXPECT_TRUE(engine.render_playback(out_l.data(), out_l.data(), 512, 1000));

  const std::vector<float> in_l(500, 0.2f), in_r(500, 0.4f);
  for (int i = 0; i < 24; ++i) engine.capture_input(in_l.data(), in_r.data(), 500, 1000, 0);
  // Then the response: only the left channel given.
  ASSERT_TRUE(wait_for_state(engine, EngineState::PlayingSweep, kWait));
  const std::vector<float> response(512, 0.25f);
  // Unstamped input (0): no start is inferred, so the recording is analysed
  // as recorded, whatever the interleaving of the two threads.
  while (engine.state_.load() == EngineState::PlayingSweep || engine.state_.load() == EngineState::RecordingTail) {
    engine.render_playback(out_l.data(), out_r.data(), 512, 2000);
    engine.capture_input(response.data(), nullptr, 512, 0, 0);
    std::this_thread::sleep_for(100us);
  }
  ASSERT_TRUE(reports.wait_for_completion(kWait));
  ASSERT_EQ(engine.seen_silence.size(), 12000u);
  EXPECT_FLOAT_EQ(engine.seen_silence.front(), 0.3f);
  EXPECT_FLOAT_EQ(engine.seen_silence.back(), 0.3f);
  // The response is recorded for the signal plus 1.5 s.
  ASSERT_EQ(engine.seen_recording.size(), 48000u + 72000u);
  EXPECT_EQ(engine.seen_recording.front(), 0.25f);
  EXPECT_EQ(engine.seen_recording.back(), 0.25f);
  // The energy ratio's signal level covers the signal and 600 ms after it.
  EXPECT_EQ(engine.seen_level_samples, 48000u + 28800u);
  // A constant is no response: the run fails, with its reason.
  EXPECT_EQ(engine.state_.load(), EngineState::Failed);
  EXPECT_FALSE(reports.completions[0].success);
  EXPECT_FALSE(reports.completions[0].error_message.empty());
}

TEST(CalibrationEngine, MeasuresThroughTheHooksAndRestarts) {
  CalibrationEngine engine;
  Reports reports;
  reports.attach(engine);
  LoopbackConfig config = fast_loopback();
  config.delay_samples = 960;
  SimulatedLoopback loop(engine, config);
  loop.start();

  ASSERT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 32.0));
  ASSERT_TRUE(reports.wait_for_completion(kWait));
  const CalibrationResult first = reports.completions[0];
  EXPECT_TRUE(first.success) << first.error_message;
  EXPECT_NEAR(first.hardware_rtl_samples, 960.0, 1.0);
  EXPECT_NEAR(first.hardware_rtl_ms, 20.0, 1.0 / 48.0);
  EXPECT_DOUBLE_EQ(first.suggested_offset_frames,
                   CalibrationEngine::suggested_offset_frames(5.0, first.hardware_rtl_ms, 88.0));
  EXPECT_EQ(engine.state_.load(), EngineState::Complete);
  EXPECT_EQ(engine.last_result().hardware_rtl_ms, first.hardware_rtl_ms);

  // Progress: 0.05, then 0.3, the capture reports, 0.85 and 1.0, in order.
  {
    std::lock_guard<std::mutex> lock(reports.mutex);
    ASSERT_GE(reports.progress.size(), 5u);
    EXPECT_EQ(reports.progress.front(), std::make_pair(0.05f, std::string("Measuring baseline silence...")));
    EXPECT_EQ(reports.progress[1], std::make_pair(0.3f, std::string("Playing test signal & capturing response...")));
    EXPECT_EQ(reports.progress[2].second, "Capturing acoustic response...");
    const auto& analysing = reports.progress[reports.progress.size() - 2];
    EXPECT_EQ(analysing, std::make_pair(0.85f, std::string("Computing FFT matched filter & deconvolution...")));
    EXPECT_EQ(reports.progress.back(), std::make_pair(1.0f, std::string("Calibration Complete")));
    for (std::size_t i = 1; i < reports.progress.size(); ++i) {
      EXPECT_GE(reports.progress[i].first, reports.progress[i - 1].first);
    }
  }

  // A new run after Complete joins the old worker and measures again.
  ASSERT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 32.0));
  ASSERT_TRUE(reports.wait_for_completion(kWait, 2));
  EXPECT_TRUE(reports.completions[1].success);
  EXPECT_NEAR(reports.completions[1].hardware_rtl_samples, 960.0, 1.0);
  loop.stop();
}

// The start times come from the callback stamps: playback from the stamp of
// the cycle that plays the first signal sample, recording from the stamp of
// the input callback plus the position of the first response sample in it.
// Here the response's first sample lies 480 frames (10 ms) into a callback
// stamped 10 ms before playback began, so both start together and the lag
// in the recording is the round trip.
TEST(CalibrationEngine, StartTimesUseTheStampsAndTheFrameOffset) {
  CalibrationEngine engine;
  Reports reports;
  reports.attach(engine);
  ASSERT_TRUE(start_sweep_past_baseline(engine));

  // Each call is made while the state it needs holds still: the first
  // input before anything is played, the rest once the signal has gone out.
  constexpr std::uint64_t kPlayStampNs = 5'000'000'000;
  constexpr std::uint64_t kInputStampNs = kPlayStampNs - 10'000'000;
  const std::vector<float> signal = SweepGenerator::generate_log_sweep();
  constexpr std::size_t kRoundTrip = 960;  // 20 ms
  std::vector<float> heard(48000 + 72000, 0.0f);
  for (std::size_t i = 0; i < signal.size(); ++i) heard[i + kRoundTrip] = 0.5f * signal[i];
  for (std::size_t i = 0; i < heard.size(); ++i) heard[i] += i % 2 ? 0.001f : -0.001f;
  engine.capture_input(heard.data(), nullptr, 512, kInputStampNs, 480);

  std::vector<float> played(48000), right(48000);
  ASSERT_TRUE(engine.render_playback(played.data(), right.data(), 48000, kPlayStampNs));
  EXPECT_EQ(played, signal);
  EXPECT_EQ(right, signal);
  ASSERT_TRUE(wait_for_state(engine, EngineState::RecordingTail, kWait));
  engine.capture_input(heard.data() + 512, nullptr, static_cast<std::uint32_t>(heard.size() - 512), kInputStampNs, 992);

  ASSERT_TRUE(reports.wait_for_completion(kWait));
  const CalibrationResult r = reports.completions[0];
  ASSERT_TRUE(r.success) << r.error_message;
  EXPECT_NEAR(r.hardware_rtl_ms, 20.0, 1e-3);
  EXPECT_NEAR(r.hardware_rtl_samples, 960.0, 0.05);
  EXPECT_DOUBLE_EQ(r.suggested_offset_frames, 4.5);
}

// Drives one run through the hooks with a recording the test makes: the
// baseline, then `heard` (recorded from `record_stamp_ns` on) while the
// whole signal is played in one output cycle stamped `play_stamp_ns`.
CalibrationResult run_with_recording(const std::vector<float>& baseline, const std::vector<float>& heard,
                                     std::uint64_t record_stamp_ns, std::uint64_t play_stamp_ns, double skew_limit_ms) {
  CalibrationEngine engine;
  Reports reports;
  reports.attach(engine);
  if (!engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 0.0, skew_limit_ms)) return {};
  engine.capture_input(baseline.data(), nullptr, static_cast<std::uint32_t>(baseline.size()), 1'000'000'000, 0);
  EXPECT_TRUE(wait_for_state(engine, EngineState::PlayingSweep, kWait));
  engine.capture_input(heard.data(), nullptr, 512, record_stamp_ns, 0);
  std::vector<float> played(48000), right(48000);
  EXPECT_TRUE(engine.render_playback(played.data(), right.data(), 48000, play_stamp_ns));
  EXPECT_TRUE(wait_for_state(engine, EngineState::RecordingTail, kWait));
  engine.capture_input(heard.data() + 512, nullptr, static_cast<std::uint32_t>(heard.size() - 512), record_stamp_ns,
                       512);
  EXPECT_TRUE(reports.wait_for_completion(kWait));
  std::lock_guard<std::mutex> lock(reports.mutex);
  return reports.completions.empty() ? CalibrationResult{} : reports.completions[0];
}

double rms_of(const std::vector<float>& x, std::size_t count) {
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(count));
}

// A room with noise near -30 dBFS and a response about 21 dB above it. Over
// the signal and 600 ms after it, the level is 11 times the noise; averaged
// over the whole 2.5 s recording it would fall below the bar of 10 (a drop
// of about 1.9 dB). The energy ratio uses the former.
TEST(CalibrationEngine, EnergyRatioCoversTheSignalAndSixHundredMilliseconds) {
  const double noise_rms = testing::dbfs_to_rms(-30.0);
  std::vector<float> baseline = testing::noise(12000, noise_rms, 21);
  std::vector<float> heard = testing::delayed_sweep(960.0, 48000 + 72000, 1.03);
  testing::add_noise(heard, noise_rms, 22);
  const double part_span = rms_of(heard, 48000 + 28800) / rms_of(baseline, baseline.size());
  const double whole = rms_of(heard, heard.size()) / rms_of(baseline, baseline.size());
  ASSERT_GT(part_span, 10.5);
  ASSERT_LT(whole, 9.5);

  constexpr std::uint64_t kStamp = 5'000'000'000;
  const CalibrationResult r = run_with_recording(baseline, heard, kStamp, kStamp, 32.0);
  EXPECT_TRUE(r.success) << r.error_message;
  EXPECT_NEAR(r.quality.energy_ratio, part_span, 1e-3 * part_span);
  EXPECT_NEAR(r.hardware_rtl_samples, 960.0, 0.5);
}

// The recording starts before the playback (here by 30 ms, within the skew
// limit) and the round trip lies near the end of the 1.5 s search window.
// The loop clips and distorts, so the impulse response also holds harmonic
// products of the sweep, earlier than the true peak. The window counts from
// the first played sample: the true round trip is found, not a harmonic
// product hundreds of milliseconds off.
TEST(CalibrationEngine, RoundTripAtTheWindowsEndThroughAClippedLoop) {
  constexpr double kRoundTrip = 71800.0;          // 1.496 s
  constexpr std::uint64_t kEarlyNs = 30'000'000;  // the recording starts 30 ms early
  constexpr double kEarlySamples = 1440.0;
  std::vector<float> heard = testing::delayed_sweep(kEarlySamples + kRoundTrip, 48000 + 72000);
  for (float& v : heard) {
    const double x = 2.5 * v;                          // overdriven
    const double y = x + 0.3 * x * x;                  // asymmetric: even harmonics
    v = static_cast<float>(std::clamp(y, -0.8, 0.8));  // clipped
  }
  testing::add_noise(heard, testing::dbfs_to_rms(-60.0), 31);
  const std::vector<float> baseline = testing::noise(12000, testing::dbfs_to_rms(-60.0), 32);

  constexpr std::uint64_t kPlayNs = 5'000'000'000;
  const CalibrationResult r = run_with_recording(baseline, heard, kPlayNs - kEarlyNs, kPlayNs, 64.0);
  ASSERT_TRUE(r.success) << r.error_message;
  EXPECT_NEAR(r.hardware_rtl_samples, kRoundTrip, 1.0);
  EXPECT_NEAR(r.hardware_rtl_ms, kRoundTrip / 48.0, 1.0 / 48.0);
}

// Both streams run in cycles of 512 frames, the input 10 ms ahead of the
// output, and the signal lies 30 ms into the recording: a round trip of
// 20 ms. The first output cycle of the signal, or the first input cycle that
// records it, is stamped late (the scheduler ran it late; the devices played
// and recorded on time): the starts are read off the streams' regular
// cycles, so the result stays. An output cycle that runs later than one
// device buffer while the signal plays means the output ran dry: the run
// fails.
TEST(CalibrationEngine, StartsFollowTheStreamsCyclesAndLateOutputMidSignalFails) {
  struct Case {
    const char* name;
    double late_first_output_ms;
    double late_first_input_ms;
    std::size_t late_output_cycle;  // 0: none
    double late_output_ms;
    bool success;
  };
  const Case cases[] = {
      {"on time", 0, 0, 0, 0, true},
      {"first output cycle 20 ms late", 20, 0, 0, 0, true},
      {"first input cycle 15 ms late", 0, 15, 0, 0, true},
      {"both late", 25, 12, 0, 0, true},
      {"an output cycle 5 ms late mid-signal", 0, 0, 10, 5, true},
      {"an output cycle 40 ms late mid-signal", 0, 0, 10, 40, false},
  };
  constexpr std::uint32_t kCycle = 512;
  constexpr double kCycleMs = kCycle / 48.0;
  const std::vector<float> signal = SweepGenerator::generate_log_sweep();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationEngine engine;
    Reports reports;
    reports.attach(engine);
    ASSERT_TRUE(start_sweep_past_baseline(engine));

    std::vector<float> heard(signal.size() + 72000 + kCycle, 0.0f);
    for (std::size_t i = 0; i < signal.size(); ++i) heard[i + 1440] = 0.5f * signal[i];
    for (std::size_t i = 0; i < heard.size(); ++i) heard[i] += i % 2 ? 0.001f : -0.001f;
    const double output_origin_ms = 5000.0;
    const double input_origin_ms = output_origin_ms - 10.0;
    std::vector<float> left(kCycle), right(kCycle);
    for (std::size_t k = 0; engine.state_.load() != EngineState::Analyzing && k * kCycle < heard.size(); ++k) {
      // The signal goes out whole before the worker moves on: while part of
      // it has yet to be handed out, the engine still plays it.
      if (k * kCycle < signal.size()) {
        ASSERT_EQ(engine.state_.load(), EngineState::PlayingSweep) << "cycle " << k;
      }
      double out_ms = output_origin_ms + k * kCycleMs;
      if (k == 0) out_ms += c.late_first_output_ms;
      if (c.late_output_cycle != 0 && k == c.late_output_cycle) out_ms += c.late_output_ms;
      engine.render_playback(left.data(), right.data(), kCycle, static_cast<std::uint64_t>(out_ms * 1e6));
      const double in_ms = input_origin_ms + k * kCycleMs + (k == 0 ? c.late_first_input_ms : 0.0);
      engine.capture_input(heard.data() + k * kCycle, nullptr, kCycle, static_cast<std::uint64_t>(in_ms * 1e6), 0);
    }
    ASSERT_TRUE(reports.wait_for_completion(kWait));
    const CalibrationResult r = reports.completions[0];
    EXPECT_EQ(r.success, c.success) << r.error_message;
    if (c.success) {
      EXPECT_NEAR(r.hardware_rtl_ms, 20.0, 1e-3);
    } else {
      EXPECT_EQ(r.error_message,
                "Audio playback was interrupted during the measurement. Close busy programs and try again (Output "
                "40.0 ms late > 10.7 ms)");
    }
  }
}

// The failure is dated where the worker reports it, whatever the pace of the
// test's thread. The worker looks for the baseline every 10 ms and fails at
// the first look past 3 s of waiting, so it reports 3 s after its start plus
// at most one poll. The rest of the bound is for the worker's own start and
// its wake-up from that last sleep, scheduling delays of a few milliseconds
// on an idle machine; with ThreadSanitizer on two cores shared with six busy
// loops the report came at most 92 ms late, and the bound allows five times
// that.
TEST(CalibrationEngine, NoInputFailsAfterThreeSeconds) {
  constexpr auto kLatest = 3000ms + 10ms + 490ms;
  CalibrationEngine engine;
  Reports reports;
  reports.attach(engine);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 32.0));
  ASSERT_TRUE(reports.wait_for_completion(kWait));
  const auto failed_after = reports.completed_at[0] - started;
  std::cout << "no input: failed after " << std::chrono::duration<double>(failed_after).count() << " s\n";
  EXPECT_GE(failed_after, 3000ms);
  EXPECT_LE(failed_after, kLatest);
  EXPECT_EQ(engine.state_.load(), EngineState::Failed);
  const CalibrationResult r = reports.completions[0];
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error_message, kNoInput);
  EXPECT_EQ(r.hardware_rtl_ms, 0.0);
  std::lock_guard<std::mutex> lock(reports.mutex);
  EXPECT_EQ(reports.progress.back(), std::make_pair(1.0f, std::string("Calibration Failed: ") + kNoInput));
}

TEST(CalibrationEngine, InputThatStopsDuringTheBaselineFails) {
  CalibrationEngine engine;
  Reports reports;
  reports.attach(engine);
  ASSERT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 32.0));
  const std::vector<float> in(500, 0.01f);
  for (int i = 0; i < 10; ++i) engine.capture_input(in.data(), in.data(), 500, 1000, 0);
  ASSERT_TRUE(reports.wait_for_completion(kWait));
  EXPECT_EQ(reports.completions[0].error_message, kInputStopped);
  EXPECT_EQ(engine.last_result().error_message, kInputStopped);
}

TEST(CalibrationEngine, CancelDuringTheBaselineDeliversNothing) {
  CalibrationEngine engine;
  Reports reports;
  reports.attach(engine);
  ASSERT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 32.0));
  // Some of the baseline arrives, then the run is cancelled while the worker
  // waits for the rest.
  const std::vector<float> in(500, 0.01f);
  engine.capture_input(in.data(), in.data(), 500, 1000, 0);
  engine.cancel();
  EXPECT_EQ(engine.state_.load(), EngineState::Idle);
  std::vector<float> out(64, 0.5f);
  EXPECT_FALSE(engine.render_playback(out.data(), nullptr, 64, 1));
  EXPECT_EQ(out[0], 0.5f);
  // cancel() has joined the worker: nothing of this run can arrive later.
  EXPECT_EQ(reports.completion_count(), 0u);
  EXPECT_FALSE(reports.saw_final_progress());
  // A cancelled engine starts again.
  EXPECT_TRUE(engine.start(CalibrationMode::Pulse, 5.0, 2.0f, 88.0, 32.0));
  engine.cancel();
}

TEST(CalibrationEngine, CancelDuringTheAnalysisDeliversNothing) {
  ProbeEngine engine;
  engine.hold_analysis = true;
  Reports reports;
  reports.attach(engine);
  SimulatedLoopback loop(engine, fast_loopback());
  loop.start();
  auto entered = engine.analysis_entered.get_future();
  ASSERT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 32.0));
  ASSERT_EQ(entered.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(engine.state_.load(), EngineState::Analyzing);

  // The analysis holds no lock that the audio threads or readers take.
  auto reader = std::async(std::launch::async, [&] { return engine.last_result(); });
  EXPECT_EQ(reader.wait_for(kWait), std::future_status::ready);

  auto canceller = std::async(std::launch::async, [&] { engine.cancel(); });
  ASSERT_TRUE(wait_for_state(engine, EngineState::Idle, kWait));
  engine.release_analysis();
  ASSERT_EQ(canceller.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(engine.state_.load(), EngineState::Idle);
  EXPECT_EQ(reports.completion_count(), 0u);
  EXPECT_FALSE(reports.saw_final_progress());
  loop.stop();
}

TEST(CalibrationEngine, WorkerThatCannotStartEndsTheRunAsFailed) {
  ProbeEngine engine;
  engine.fail_launch = true;
  Reports reports;
  reports.attach(engine);
  EXPECT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 32.0));
  EXPECT_EQ(engine.state_.load(), EngineState::Failed);
  ASSERT_EQ(reports.completion_count(), 1u);
  const std::string text = reports.completions[0].error_message;
  EXPECT_EQ(text.rfind("Calibration could not start its worker thread (", 0), 0u) << text;
  EXPECT_TRUE(reports.saw_final_progress());
  std::vector<float> out(64, 0.5f);
  EXPECT_FALSE(engine.render_playback(out.data(), nullptr, 64, 1));  // the rings play again

  engine.fail_launch = false;
  EXPECT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 32.0));
  engine.cancel();
}

TEST(CalibrationEngine, AnalysisThatThrowsEndsTheRunAsFailed) {
  ProbeEngine engine;
  engine.throw_in_analysis = true;
  Reports reports;
  reports.attach(engine);
  SimulatedLoopback loop(engine, fast_loopback());
  loop.start();
  ASSERT_TRUE(engine.start(CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 32.0));
  ASSERT_TRUE(reports.wait_for_completion(kWait));
  EXPECT_EQ(engine.state_.load(), EngineState::Failed);
  EXPECT_FALSE(reports.completions[0].success);
  EXPECT_EQ(reports.completions[0].error_message.rfind("Calibration analysis failed: ", 0), 0u);
  EXPECT_TRUE(reports.saw_final_progress());
  loop.stop();
}

struct SkewCase {
  double lag_ms;
  bool play_valid;
  double play_ms;
  bool record_valid;
  double record_ms;
  double limit_ms;
  double expected_ms;
  const char* warning;  // expected in standard error, or empty
};

TEST(CalibrationEngine, StartSkewCorrection) {
  const SkewCase cases[] = {
      {10.0, true, 1002.0, true, 1000.0, 32.0, 8.0, ""},
      {10.0, true, 1000.0, true, 1002.0, 32.0, 12.0, ""},
      {10.0, true, 1050.0, true, 1000.0, 32.0, 10.0,
       "[CalibrationEngine] WARNING: start skew not corrected (implausible value, skew=50 ms, limit=32 ms); RTL may "
       "be off by up to one I/O buffer."},
      {10.0, false, 0.0, true, 1000.0, 32.0, 10.0,
       "[CalibrationEngine] WARNING: start skew not corrected (no callback timestamps, skew=0 ms, limit=32 ms); RTL "
       "may be off by up to one I/O buffer."},
      {1.0, true, 1003.0, true, 1000.0, 32.0, 0.0,
       "[CalibrationEngine] WARNING: start skew correction drove RTL negative (skew=3 ms); clamping to 0."},
  };
  for (const SkewCase& c : cases) {
    CalibrationResult r;
    r.success = true;
    r.hardware_rtl_ms = c.lag_ms;
    r.hardware_rtl_samples = c.lag_ms * 48.0;
    r.hardware_rtl_frames = r.hardware_rtl_samples / 1920.0;
    ::testing::internal::CaptureStderr();
    CalibrationEngine::apply_start_skew(r, c.play_valid, c.play_ms, c.record_valid, c.record_ms, c.limit_ms);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(r.hardware_rtl_ms, c.expected_ms) << c.play_ms;
    EXPECT_DOUBLE_EQ(r.hardware_rtl_samples, c.expected_ms * 48.0);
    EXPECT_DOUBLE_EQ(r.hardware_rtl_frames, c.expected_ms * 48.0 / 1920.0);
    EXPECT_EQ(err, std::string(c.warning) + (c.warning[0] ? "\n" : ""));
  }
  // The example of a 480-sample lag with playback 2 ms after recording.
  CalibrationResult r;
  r.hardware_rtl_ms = 10.0;
  CalibrationEngine::apply_start_skew(r, true, 5002.0, true, 5000.0, 32.0);
  EXPECT_DOUBLE_EQ(r.hardware_rtl_samples, 384.0);
  EXPECT_DOUBLE_EQ(r.hardware_rtl_frames, 0.2);
}

TEST(CalibrationEngine, SuggestedOffsetIsRoundedToHundredths) {
  EXPECT_DOUBLE_EQ(CalibrationEngine::suggested_offset_frames(5.0, 30.0, 88.0), 2.05);
  EXPECT_DOUBLE_EQ(CalibrationEngine::suggested_offset_frames(5.0, 5.123, 0.0), 4.87);
  EXPECT_DOUBLE_EQ(CalibrationEngine::suggested_offset_frames(5.0, 10.0, 88.0), 2.55);
  EXPECT_DOUBLE_EQ(CalibrationEngine::suggested_offset_frames(5.0, 400.0, 88.0), -7.2);
}

}  // namespace
}  // namespace tamboril::calibration
