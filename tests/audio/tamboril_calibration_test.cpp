// The calibration front end over the in-process fake device backend: the
// warm start on a fake clock, the start-up checks and their failures, runs
// of the real calibration engine through a simulated duplex device, cancel
// and the manual mode. Every handler must run on the main queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_io.h"
#include "audio/calibration_recorder.h"
#include "audio/device_backend_fake.h"
#include "audio/fake_duplex.h"
#include "audio/monotonic_clock.h"
#include "audio/tamboril_calibration.h"
#include "platform/background_queue.h"
#include "platform/main_queue.h"
#include "processor/tamboril_processor.h"

namespace tamboril::audio {
namespace {

using calibration::EngineState;
using Permission = TamborilCalibration::MicrophonePermission;
using testing::CalibrationRecorder;
using testing::FakeBackend;
using testing::FakeDuplex;

constexpr unsigned kWaitMs = 20000;  // generous bound for events that normally take well under a second

// A fake clock for the warm start: records every sleep with the pause flag
// seen at that moment; the sleep numbered `hold_at` (1-based) blocks until
// release().
class FakeSleep {
 public:
  explicit FakeSleep(TamborilProcessor& processor) : processor_(processor) {}
  // The returned function captures this object, so the clock must outlive the front end that holds
  // it; the fixture declares it before `calibration` for that reason. It is called on a thread
  // other than the test's and returns without spending the requested time, unless this is the held
  // sleep.
  TamborilCalibration::WarmstartSleep fn() {
    return [this](int ms) {
      std::unique_lock<std::mutex> lock(mutex_);
      sleeps_.push_back(ms);
      paused_seen_.push_back(processor_.paused_.load());
      changed_.notify_all();
      // The count is compared after the push, so hold_at(3) blocks inside the third sleep with
      // that sleep already recorded. Waiting gives the mutex up, which lets the test read the
      // records and call release() meanwhile.
      if (static_cast<int>(sleeps_.size()) == hold_at_) changed_.wait(lock, [this] { return released_; });
    };
  }
  // Call this before the run starts: it writes without the mutex, while the sleeping thread reads
  // the value.
  void hold_at(int n) { hold_at_ = n; }
  // Returns false when the time runs out. More sleeps than asked for also satisfy it, so a test
  // that needs an exact count has to check it separately.
  bool wait_for_sleeps(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return sleeps_.size() >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Meant for the gap between two runs, when no sleep is in progress. A hold of -1 matches no
  // count, so the next run passes through without blocking.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.clear();
    paused_seen_.clear();
    hold_at_ = -1;
    released_ = false;
  }
  std::vector<int> sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  // Entry i belongs to entry i of sleeps(); both are pushed under the same lock.
  std::vector<bool> paused_seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_seen_;
  }

 private:
  TamborilProcessor& processor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> sleeps_;
  std::vector<bool> paused_seen_;
  int hold_at_ = -1;
  bool released_ = false;
};

// Joins a real processor and calibration engine to a fake backend, with the test's own thread
// acting as the main thread. Posted handlers reach the recorder only while the test pumps `queue`,
// through run_until() or drain(), so a check that something did not happen needs a drain first.
// Tests that loop over cases build a new `io` and `calibration` for each one, while the processor,
// backend, clock and recorder live on and have to be reset by hand.
class TamborilCalibrationTest : public ::testing::Test {
 protected:
  TamborilCalibrationTest() {
    backend->outputs = {{1, "speakers", "Speakers", 2, 48000.0}};
    backend->inputs = {{2, "mic", "Microphone", 2, 48000.0}};
    backend->default_output = "speakers";
    backend->default_input = "mic";
  }
  // The front end goes first, while the objects it was given pointers to still exist. Destroying
  // it does not end a run of the engine, so the run is cancelled separately before the audio I/O
  // goes away.
  ~TamborilCalibrationTest() override {
    calibration.reset();
    processor.calibration_engine_.cancel();
    io.reset();
    g_main_context_unref(context);
  }

  // Audio I/O over the fake backend, optionally set up, and the front end
  // with the recorder and the fake clock attached.
  TamborilCalibration& make(bool set_up = true) {
    // Set-up happens in here, so the pause flag, the device lists and the buffer sizes must be
    // arranged before the call. The returned reference is good until `calibration` is reset or
    // made again. Between cases the callers reset `calibration` before `io`, because the front end
    // holds a plain pointer to it.
    io = std::make_unique<TamborilAudioIO>(&processor, backend, &queue);
    if (set_up) io->setup();
    calibration = std::make_unique<TamborilCalibration>(&processor, io.get(), &queue, &background);
    recorder.attach(*calibration);
    calibration->setWarmstartSleep(clock.fn());
    return *calibration;
  }
  // Delivers queued handlers on the calling thread while it waits, and gives false once kWaitMs
  // has passed.
  bool run_until(const std::function<bool()>& done) { return queue.run_until(done, kWaitMs); }
  bool wait_for_result() {
    return run_until([this] { return !recorder.results.empty(); });
  }
  // A line recorded earlier satisfies this as well, so loops clear the recorder between cases.
  bool wait_for_log(const std::string& prefix) {
    return run_until([&] { return recorder.has(prefix); });
  }
  // Compares the whole status text and ignores the progress figure that came with it.
  bool wait_for_progress(const std::string& status) {
    return run_until([&] {
      return std::any_of(recorder.progress.begin(), recorder.progress.end(),
                         [&](const auto& p) { return p.second == status; });
    });
  }
  EngineState engine_state() const { return processor.calibration_engine_.state_.load(); }

  TamborilProcessor processor;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  GMainContext* context = g_main_context_new();
  platform::MainQueue queue{context};
  platform::BackgroundQueue background{1};
  std::unique_ptr<TamborilAudioIO> io;
  FakeSleep clock{processor};
  CalibrationRecorder recorder;
  std::unique_ptr<TamborilCalibration> calibration;
};

// --- Warm start on the fake clock ---

struct WarmStartCase {
  int warmstart_ms;
  // Selects the "neural model" wording over the "audio" one, and YES or NO in the log lines.
  bool full_model;
  // The flag before set-up. It also decides whether set-up starts the devices, and so whether the
  // front end reports them as started or as already running.
  bool paused;
  std::vector<float> progress;     // before 0.15
  std::vector<std::string> texts;  // with them
  std::vector<int> sleeps;
};

TEST_F(TamborilCalibrationTest, WarmStartReportsSleepsAndPauseFlag) {
  const std::string audio = "Stabilizing audio pipeline buffers (";
  const std::string neural = "Stabilizing neural model pipeline (";
  // The expected progress is 0.02 + 0.10 * elapsed / total, reported before each sleep. For 250 ms
  // the sleeps begin at 0, 100 and 200 ms, giving 0.02, 0.06 and 0.10, and the last one is cut to
  // the 50 ms that remain.
  const std::vector<WarmStartCase> cases = {
      {1000,
       false,
       true,
       {0.02f, 0.03f, 0.04f, 0.05f, 0.06f, 0.07f, 0.08f, 0.09f, 0.10f, 0.11f},
       {audio + "1.0 s)...", audio + "0.9 s)...", audio + "0.8 s)...", audio + "0.7 s)...", audio + "0.6 s)...",
        audio + "0.5 s)...", audio + "0.4 s)...", audio + "0.3 s)...", audio + "0.2 s)...", audio + "0.1 s)..."},
       std::vector<int>(10, 100)},
      // Remaining 0.25, 0.15 and 0.05 -> 0.1 s (the floor) before formatting.
      {250,
       true,
       false,
       {0.02f, 0.06f, 0.10f},
       {neural + "0.2 s)...", neural + "0.1 s)...", neural + "0.1 s)..."},
       {100, 100, 50}},
      {0, false, true, {}, {}, {}},
  };
  for (const WarmStartCase& c : cases) {
    SCOPED_TRACE("warm-up " + std::to_string(c.warmstart_ms) + " ms");
    // Must come before make(), since set-up looks at the flag to decide what to start.
    processor.paused_ = c.paused;
    TamborilCalibration& cal = make();
    EXPECT_EQ(io->isOutputRunning(), !c.paused);  // set-up leaves a paused output stopped
    cal.startWithMode("sweep", c.warmstart_ms, c.full_model, 2.0f);
    EXPECT_TRUE(cal.isCalibrating());
    // The engine's first report reaches the page as a log line and a
    // progress report, posted one after the other: wait for both.
    ASSERT_TRUE(wait_for_log("[Engine 5%] Measuring baseline silence...")) << recorder.dump();
    ASSERT_TRUE(wait_for_progress("Measuring baseline silence...")) << recorder.dump();

    const char* fm = c.full_model ? "YES" : "NO";
    // The init line echoes the arguments as received, before any check or warm-up.
    const std::string init =
        "[1/5 Init] startCalibration received (mode=sweep, warmstart=" + std::to_string(c.warmstart_ms) +
        "ms, fullModel=" + fm + ", minSharpness=2.0)";
    std::vector<std::string> expected = {init};
    expected.push_back(c.paused ? "[AudioEngine] Output engine started successfully."
                                : "[AudioEngine] Output engine is already running.");
    expected.push_back(c.paused ? "[AudioEngine] Microphone input engine started successfully."
                                : "[AudioEngine] Microphone input engine is already running.");
    if (c.warmstart_ms > 0) {
      expected.push_back("[2/5 Warmstart] Starting pipeline warmstart (" + std::to_string(c.warmstart_ms) +
                         " ms, fullModel=" + fm + ")...");
    }
    expected.push_back("[3/5 Snapshot] Taking 10 pipeline latency snapshots (500 ms)...");
    expected.push_back("[3/5 Pipeline] Buffering: 88.00 ms, lead=5.0 frames");
    expected.push_back("[4/5 Calibration] Invoking CalibrationEngine::start()...");
    expected.push_back("[Engine 5%] Measuring baseline silence...");
    // The exact count makes an extra line fail as well as a missing one, and it guards the
    // indexing in the loop below.
    ASSERT_EQ(recorder.logs.size(), expected.size()) << recorder.dump();
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(recorder.logs[i].text, expected[i]);
      EXPECT_EQ(recorder.logs[i].level, "info") << expected[i];
    }

    // The two extra entries sit at the end in a fixed order. Progress steps back from 0.15 to 0.05
    // there, because the engine reports on a scale of its own.
    ASSERT_EQ(recorder.progress.size(), c.progress.size() + 2);  // + 0.15 and the engine's 0.05
    for (size_t i = 0; i < c.progress.size(); ++i) {
      EXPECT_NEAR(recorder.progress[i].first, c.progress[i], 1e-6f) << i;
      EXPECT_EQ(recorder.progress[i].second, c.texts[i]);
    }
    EXPECT_FLOAT_EQ(recorder.progress[c.progress.size()].first, 0.15f);
    EXPECT_EQ(recorder.progress[c.progress.size()].second, "Snapshotting pipeline latency...");
    EXPECT_FLOAT_EQ(recorder.progress.back().first, 0.05f);

    // Only the warm-up goes through the injected sleep. The 500 ms of snapshots named in the log
    // leave no entry here, which is why the case without a warm-up expects an empty list.
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    // The processor plays during the warm-up and is paused again before the
    // engine starts; without a warm-up the flag is never touched.
    for (bool seen : clock.paused_seen()) EXPECT_FALSE(seen);
    EXPECT_EQ(processor.paused_.load(), c.paused);
    // No simulated device is attached in this test, so no input arrives and the engine stays in
    // its first phase until it is cancelled.
    EXPECT_EQ(engine_state(), EngineState::MeasuringSilence);
    EXPECT_TRUE(recorder.results.empty());

    // The engine and the flag change before cancel() returns, but its log line is queued, hence
    // the drain before the log is read.
    cal.cancel();
    EXPECT_EQ(engine_state(), EngineState::Idle);
    EXPECT_FALSE(cal.isCalibrating());
    queue.drain();
    ASSERT_FALSE(recorder.logs.empty());
    EXPECT_EQ(recorder.logs.back().text, "[Cancel] Calibration cancelled.");
    EXPECT_EQ(recorder.logs.back().level, "warn");
    EXPECT_FALSE(recorder.off_main_thread);

    // The front end is released before the audio I/O it points to. The clock is reset last, once
    // nothing can call it any more.
    calibration.reset();
    io.reset();
    recorder.clear();
    clock.reset();
  }
}

// --- Runs of the engine through the simulated device ---

// The buffering figure reaches the engine (suggested offset) and the skew
// limit is three device buffers, or 32 ms without a buffer size. Without
// callback stamps the engine cannot correct the start skew and names the
// limit in its warning.
TEST_F(TamborilCalibrationTest, BufferingAndSkewLimitReachTheEngine) {
  struct Case {
    // The buffering figure is (capacity - 1920) / 48 in milliseconds: 6144 gives 4224 / 48 = 88.00
    // and 4096 gives 2176 / 48 = 45.33.
    int virtual_capacity;
    // Three buffers at 48 frames per millisecond: 256 frames give 768 / 48 = 16 ms, 512 give 32
    // and 1024 give 64. Zero stands for a device that reports no size and takes the fixed 32 ms.
    uint32_t buffer_frames;
    const char* buffering_line;
    const char* limit;
  };
  for (const Case& c : {Case{6144, 512, "[3/5 Pipeline] Buffering: 88.00 ms, lead=5.0 frames", "limit=32 ms"},
                        Case{4096, 256, "[3/5 Pipeline] Buffering: 45.33 ms, lead=5.0 frames", "limit=16 ms"},
                        Case{6144, 1024, "[3/5 Pipeline] Buffering: 88.00 ms, lead=5.0 frames", "limit=64 ms"},
                        Case{6144, 0, "[3/5 Pipeline] Buffering: 88.00 ms, lead=5.0 frames", "limit=32 ms"}}) {
    SCOPED_TRACE(c.buffering_line + std::string(" ") + c.limit);
    processor.config_.virtual_capacity = c.virtual_capacity;
    // Both sizes have to be in the backend before make() sets the audio I/O up, as the check of
    // bufferSize() below shows.
    backend->output_buffer_frames = c.buffer_frames;
    backend->input_buffer_frames = c.buffer_frames;
    TamborilCalibration& cal = make();
    EXPECT_EQ(io->bufferSize(), static_cast<int>(c.buffer_frames));
    ::testing::internal::CaptureStderr();
    {
      // A delay of 1440 samples is 30 ms at 48 kHz; the last argument turns the callback stamps
      // off. The inner scope ends the device before the captured stderr is read and before the
      // audio I/O is released.
      FakeDuplex device(*backend, 1440, false);
      cal.startWithMode("sweep", 0, false, 2.0f);
      ASSERT_TRUE(wait_for_result()) << recorder.dump();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(recorder.has(c.buffering_line)) << recorder.dump();
    EXPECT_NE(err.find("start skew not corrected (no callback timestamps, skew=0 ms, " + std::string(c.limit)),
              std::string::npos)
        << err;
    const nlohmann::json& r = recorder.results[0];
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
    const double buffering = (c.virtual_capacity - 1920) / 48.0;
    const double rtl = r["hardwareRtlMs"].get<double>();
    EXPECT_NEAR(rtl, 30.0, 512 / 48.0 + 0.1);  // off by at most one device cycle without stamps
    // The offset is the lead of 5 frames less the round trip and buffering, at 40 ms a frame,
    // rounded to hundredths. With a round trip of exactly 30 ms, 88 ms of buffering gives 5 - 118
    // / 40 = 2.05. The measured value is used here because it may be off by a cycle.
    EXPECT_NEAR(r["suggestedOffsetFrames"].get<double>(), std::round((5.0 - (rtl + buffering) / 40.0) * 100) / 100,
                1e-9);

    calibration.reset();
    io.reset();
    recorder.clear();
  }
}

// Sweep and click train through the simulated device: the round trip, the
// result dictionary and the log lines. Only "pulse" selects the click train;
// its peak is never as sharp as the sweep's.
TEST_F(TamborilCalibrationTest, MeasuresThroughASimulatedDevice) {
  struct Case {
    const char* mode;
    float min_sharpness;
    bool click_train;
  };
  // "Pulse" with a capital runs the sweep, so the mode is matched by case. The click train is
  // given a minimum of 1.0 because its sharpness stays below 2.0, which the sweep's limit would
  // reject.
  for (const Case& c : {Case{"sweep", 2.0f, false}, Case{"Pulse", 2.0f, false}, Case{"pulse", 1.0f, true}}) {
    SCOPED_TRACE(c.mode);
    TamborilCalibration& cal = make();
    {
      // 2400 samples are 50 ms, or 1.25 frames of 40 ms. With stamps on, the start skew can be
      // corrected, so the round trip is held to 0.05 ms here instead of a whole device cycle.
      FakeDuplex device(*backend, 2400, true);
      cal.startWithMode(c.mode, 0, false, c.min_sharpness);
      ASSERT_TRUE(wait_for_result()) << recorder.dump();
    }
    // Delivers whatever was still queued behind the result, so that a second result or a late
    // report would show up in the checks below.
    queue.drain();
    EXPECT_FALSE(cal.isCalibrating());
    EXPECT_EQ(engine_state(), EngineState::Complete);

    ASSERT_EQ(recorder.results.size(), 1u);
    const nlohmann::json& r = recorder.results[0];
    std::vector<std::string> keys;
    for (const auto& item : r.items()) keys.push_back(item.key());
    // The JSON object iterates its keys in sorted order, so this list is alphabetical and
    // comparing it also rules out extra keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"energyRatio", "error", "hardwareRtlFrames", "hardwareRtlMs", "peakRatio",
                                              "peakSharpness", "success", "suggestedOffsetFrames"}));
    ASSERT_TRUE(r["success"].get<bool>()) << r.dump() << recorder.dump();
    EXPECT_EQ(r["error"], "");
    EXPECT_NEAR(r["hardwareRtlMs"].get<double>(), 50.0, 0.05);
    EXPECT_NEAR(r["hardwareRtlFrames"].get<double>(), 1.25, 0.001);
    EXPECT_NEAR(r["suggestedOffsetFrames"].get<double>(), 1.55, 1e-9);  // 5 - (50 + 88) / 40
    if (c.click_train) {
      EXPECT_LT(r["peakSharpness"].get<double>(), 2.0);
    } else {
      EXPECT_GT(r["peakSharpness"].get<double>(), 2.0);
    }

    // The prefix stops before the peak ratio, whose value is not fixed. The rest of the line is
    // rebuilt below from the result's own figures, which ties the log to the dictionary.
    const auto* success = recorder.line("[5/5 SUCCESS] RTL=50.00 ms (1.25 frames), PeakRatio=");
    ASSERT_NE(success, nullptr) << recorder.dump();
    EXPECT_EQ(success->level, "success");
    char tail[160];
    std::snprintf(tail, sizeof tail, ", EnergyRatio=%.1f, Sharpness=%.1f -> Golden Offset=1.55 frames",
                  r["energyRatio"].get<double>(), r["peakSharpness"].get<double>());
    EXPECT_NE(success->text.find(tail), std::string::npos) << success->text;
    EXPECT_TRUE(recorder.has(std::string("[1/5 Init] startCalibration received (mode=") + c.mode));
    EXPECT_TRUE(recorder.has("[Engine 30%] Playing test signal & capturing response..."));
    EXPECT_TRUE(recorder.has("[Engine 100%] Calibration Complete"));
    ASSERT_FALSE(recorder.progress.empty());
    EXPECT_FLOAT_EQ(recorder.progress.back().first, 1.0f);
    EXPECT_EQ(recorder.progress.back().second, "Calibration Complete");
    EXPECT_FALSE(recorder.off_main_thread);

    calibration.reset();
    io.reset();
    recorder.clear();
  }
}

// No input ever arrives: the engine's failure text reaches the page.
TEST_F(TamborilCalibrationTest, AFailedMeasurementReportsTheEngineText) {
  TamborilCalibration& cal = make();
  cal.startWithMode("sweep", 0, false, 2.0f);
  // Nothing feeds the engine, so this waits until the engine itself gives up; kWaitMs has to be
  // longer than that.
  ASSERT_TRUE(wait_for_result()) << recorder.dump();
  const std::string text =
      "No audio input detected from microphone. Please ensure microphone permissions and input device are active.";
  const nlohmann::json& r = recorder.results[0];
  EXPECT_FALSE(r["success"].get<bool>());
  EXPECT_EQ(r["error"], text);
  // A run that reached the engine reports all eight keys even when it fails, unlike a failure
  // before the start, which carries only `success` and `error`.
  EXPECT_EQ(r.size(), 8u);
  const auto* failed = recorder.line("[5/5 FAILED] Calibration routine failed: ");
  ASSERT_NE(failed, nullptr) << recorder.dump();
  EXPECT_EQ(failed->text, "[5/5 FAILED] Calibration routine failed: " + text);
  EXPECT_EQ(failed->level, "error");
  EXPECT_FALSE(cal.isCalibrating());
}

// --- Failures before the run ---

TEST_F(TamborilCalibrationTest, StartFailuresReportTheirTextAndRestoreThePauseFlag) {
  const std::string output_text = "Output device failed to start. Check your headphones or audio interface.";
  const std::string input_text = "Input device failed to start. Check your mic or audio interface.";
  const std::string permission_text =
      "Microphone access is off. Allow Tamboril in System Settings > Privacy & Security > Microphone.";
  // Each case breaks one precondition, either in the backend before set-up or in the finished
  // front end. `log` is the expected last line and `error` the text for the page; the two differ
  // where the log names the technical cause.
  struct Case {
    const char* name;
    std::function<void()> arrange;  // before the audio I/O is made
    bool set_up;
    std::function<void(TamborilCalibration&)> after_setup;
    std::string log;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"permission denied", [] {}, true,
       [](TamborilCalibration& c) { c.setPermissionSource([] { return Permission::Denied; }); },
       "[AudioEngine ERROR] " + permission_text, permission_text},
      {"permission restricted", [] {}, true,
       [](TamborilCalibration& c) { c.setPermissionSource([] { return Permission::Restricted; }); },
       "[AudioEngine ERROR] " + permission_text, permission_text},
      {"not set up", [] {}, false, [](TamborilCalibration&) {}, "[AudioEngine ERROR] Audio engine is not set up!",
       output_text},
      {"output will not start", [this] { backend->fail_output_start = true; }, true, [](TamborilCalibration&) {},
       "[AudioEngine ERROR] Output engine failed to start: start refused", output_text},
      {"file mode", [] {}, true, [this](TamborilCalibration&) { processor.config_.input_file_path = "/tmp/in.wav"; },
       "[AudioEngine ERROR] Running in file input mode; live microphone input is disabled!", input_text},
      {"no input chain", [this] { backend->inputs.clear(); }, true, [](TamborilCalibration&) {},
       "[AudioEngine ERROR] Input chain is not configured! Please ensure a valid microphone device is active.",
       input_text},
      {"input will not start", [this] { backend->fail_input_start = true; }, true, [](TamborilCalibration&) {},
       "[AudioEngine ERROR] Input engine failed to start: Starting the input stream failed (source busy).", input_text},
  };
  for (const Case& c : cases) {
    // The start-up checks come before the warm-up, so the outcome must be the same with and
    // without one.
    for (const int warmstart : {1000, 0}) {
      SCOPED_TRACE(std::string(c.name) + ", warm-up " + std::to_string(warmstart));
      processor.paused_ = true;  // set-up starts neither side
      // Undoes what the previous case arranged. This has to come before arrange(), which would
      // otherwise have its own changes wiped.
      processor.config_.input_file_path.clear();
      backend->fail_output_start = false;
      backend->fail_input_start = false;
      backend->inputs = {{2, "mic", "Microphone", 2, 48000.0}};
      c.arrange();
      TamborilCalibration& cal = make(c.set_up);
      c.after_setup(cal);
      cal.startWithMode("sweep", warmstart, false, 2.0f);
      // The checks run inside startWithMode(), so the front end is idle again on return; only the
      // handlers wait for the drain.
      EXPECT_FALSE(cal.isCalibrating());
      queue.drain();
      ASSERT_EQ(recorder.results.size(), 1u) << recorder.dump();
      // Comparing the whole object proves that no measurement keys are present.
      EXPECT_EQ(recorder.results[0], (nlohmann::json{{"success", false}, {"error", c.error}}));
      ASSERT_FALSE(recorder.logs.empty());
      EXPECT_EQ(recorder.logs.back().text, c.log);
      EXPECT_EQ(recorder.logs.back().level, "error");
      EXPECT_TRUE(processor.paused_.load());
      EXPECT_FALSE(recorder.has("[2/5 Warmstart]"));
      // Lets the worker finish first, so that a warm-up queued by mistake would have left its
      // sleeps in the clock.
      background.wait_idle();
      EXPECT_TRUE(clock.sleeps().empty());
      EXPECT_EQ(engine_state(), EngineState::Idle);

      calibration.reset();
      io.reset();
      recorder.clear();
    }
  }
}

// A missing processor gives an error line but no result, and the manual calls do nothing. cancel()
// still logs its line although nothing was running, which accounts for the second entry.
TEST_F(TamborilCalibrationTest, WithoutAProcessorNothingStarts) {
  TamborilCalibration cal(nullptr, nullptr, &queue, &background);
  recorder.attach(cal);
  cal.startWithMode("sweep", 1000, false, 2.0f);
  EXPECT_FALSE(cal.isCalibrating());
  EXPECT_FALSE(cal.startManual());
  cal.confirmManual();
  cal.cancel();
  queue.drain();
  background.wait_idle();
  ASSERT_EQ(recorder.logs.size(), 2u) << recorder.dump();
  EXPECT_EQ(recorder.logs[0].text, "[Init ERROR] Cannot start calibration: no processor.");
  EXPECT_EQ(recorder.logs[0].level, "error");
  EXPECT_EQ(recorder.logs[1].text, "[Cancel] Calibration cancelled.");
  EXPECT_TRUE(recorder.results.empty());
  EXPECT_TRUE(recorder.offsets.empty());
}

// An engine that is already running refuses the start: the constant
// failure, and the front end no longer counts itself as calibrating.
TEST_F(TamborilCalibrationTest, AnEngineThatRefusesToStart) {
  std::mutex m;
  std::condition_variable cv;
  bool reported = false;
  // Called on another thread than the test's, so the flag is shared under the mutex. The callback
  // refers to locals of this test and is there only to tell when the first report has passed.
  processor.calibration_engine_.progress_cb_ = [&](float, const std::string&) {
    std::lock_guard<std::mutex> lock(m);
    reported = true;
    cv.notify_all();
  };
  ASSERT_TRUE(processor.calibration_engine_.start(calibration::CalibrationMode::Sweep, 5.0, 2.0f, 88.0, 32.0));
  {
    // Past its first report the engine only waits for input: its callbacks
    // may be replaced now.
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return reported; }));
  }
  processor.paused_ = true;
  TamborilCalibration& cal = make();
  // The refusal comes only when the engine is started, after the whole warm-up. The pause flag is
  // therefore cleared and set again by the time it is checked below.
  cal.startWithMode("sweep", 300, false, 2.0f);
  ASSERT_TRUE(wait_for_result()) << recorder.dump();
  EXPECT_EQ(recorder.results[0], (nlohmann::json{{"success", false},
                                                 {"error",
                                                  "Calibration engine was already active or failed to "
                                                  "initialize."}}));
  EXPECT_EQ(recorder.logs.back().text,
            "[ERROR] CalibrationEngine::start() returned false! Engine is already active or allocation failed.");
  EXPECT_EQ(recorder.logs.back().level, "error");
  EXPECT_TRUE(processor.paused_.load());  // paused again before the start
  // isCalibrating() also looks at the engine, not just at the front end's own state. For the same
  // reason cancel() ends a run that this front end did not start.
  EXPECT_TRUE(cal.isCalibrating());       // the other run is still under way
  cal.cancel();
  EXPECT_FALSE(cal.isCalibrating());
}

// --- Cancel ---

TEST_F(TamborilCalibrationTest, CancelDuringTheWarmStart) {
  processor.paused_ = true;
  TamborilCalibration& cal = make();
  // Stops the warm-up in its third of ten steps, so that the cancel falls at a known point.
  clock.hold_at(3);
  cal.startWithMode("sweep", 1000, true, 2.0f);
  ASSERT_TRUE(clock.wait_for_sleeps(3));
  EXPECT_TRUE(cal.isCalibrating());
  EXPECT_FALSE(cal.startManual());  // not while a run is under way
  // The worker is still held in its sleep here. The cancel line is therefore queued first, and the
  // worker notices the cancellation only after release(), which fixes the order checked below.
  cal.cancel();
  EXPECT_FALSE(cal.isCalibrating());
  clock.release();
  ASSERT_TRUE(wait_for_log("[WARN] Calibration was cancelled during warmstart phase.")) << recorder.dump();
  // The worker must be idle before the drain: anything it still posts is then delivered, and the
  // checks for missing lines are conclusive.
  background.wait_idle();
  queue.drain();
  EXPECT_EQ(recorder.line("[WARN] Calibration was cancelled during warmstart phase.")->level, "warn");
  EXPECT_LT(recorder.find("[Cancel] Calibration cancelled."), recorder.find("[WARN] Calibration was cancelled"));
  EXPECT_FALSE(recorder.has("[3/5 Snapshot]"));
  EXPECT_FALSE(recorder.has("[4/5 Calibration]"));
  // Each step reports once and then sleeps, so three of each show that no fourth step began.
  EXPECT_EQ(clock.sleeps().size(), 3u);
  EXPECT_EQ(recorder.progress.size(), 3u);
  EXPECT_TRUE(recorder.results.empty());
  EXPECT_EQ(engine_state(), EngineState::Idle);
  EXPECT_FALSE(processor.paused_.load());  // left as the warm start set it
  EXPECT_FALSE(processor.manual_delay_mode_.load());
}

// The front end goes away while the engine runs: the engine's callbacks
// hold it weakly and do nothing.
TEST_F(TamborilCalibrationTest, DestroyedDuringARun) {
  make();
  FakeDuplex device(*backend, 960, true);
  calibration->startWithMode("sweep", 0, false, 2.0f);
  ASSERT_TRUE(wait_for_log("[Engine 5%]"));
  calibration.reset();
  // Taken after the front end is gone; any later line would have come from a callback that
  // outlived it.
  const size_t logs = recorder.logs.size();
  // The engine's state is polled directly, since no result can reach the recorder any more. The
  // simulated device keeps feeding the run, so it completes normally.
  ASSERT_TRUE(run_until([this] { return engine_state() == EngineState::Complete; }));
  queue.drain();
  EXPECT_EQ(recorder.logs.size(), logs);
  EXPECT_TRUE(recorder.results.empty());
}

// --- Manual mode ---

TEST_F(TamborilCalibrationTest, ManualConfirmation) {
  struct Case {
    // The offset the user has set on confirming; `confirmed` is that value limited to 0 to 6
    // frames.
    float offset;
    float confirmed;
    // The round trip is solved back from the confirmed offset as (5 - offset) * 40 - 88, and not
    // below zero. An offset of 2.05 gives 118 - 88 = 30 ms, 0 gives 200 - 88 = 112 ms, and 6 would
    // give -128 and is reported as 0.
    double latency_ms;
    const char* line;
  };
  for (const Case& c :
       {Case{2.05f, 2.05f, 30.0,
             "[Manual Calibration] Confirmed Offset=2.05 frames -> Hardware RTL=30.00 ms (0.75 frames, "
             "pipeline=88.00 ms, lead=5.0 frames)"},
        Case{6.0f, 6.0f, 0.0,
             "[Manual Calibration] Confirmed Offset=6.00 frames -> Hardware RTL=0.00 ms (0.00 frames, "
             "pipeline=88.00 ms, lead=5.0 frames)"},
        Case{7.5f, 6.0f, 0.0,
             "[Manual Calibration] Confirmed Offset=6.00 frames -> Hardware RTL=0.00 ms (0.00 frames, "
             "pipeline=88.00 ms, lead=5.0 frames)"},
        Case{-1.0f, 0.0f, 112.0,
             "[Manual Calibration] Confirmed Offset=0.00 frames -> Hardware RTL=112.00 ms (2.80 frames, "
             "pipeline=88.00 ms, lead=5.0 frames)"}}) {
    SCOPED_TRACE(c.offset);
    TamborilCalibration& cal = make();
    processor.io_offset_frames_ = 1.5f;
    // Any value other than 100 would do: it shows that startManual() sets the delay itself.
    processor.manual_delay_frames_ = 7;
    ASSERT_TRUE(cal.startManual());
    EXPECT_TRUE(processor.manual_delay_mode_.load());
    EXPECT_EQ(processor.manual_delay_frames_.load(), 100);
    EXPECT_TRUE(cal.isCalibrating());
    // A second start is refused while manual mode is on.
    EXPECT_FALSE(cal.startManual());
    processor.io_offset_frames_ = c.offset;  // the user moves the offset
    cal.confirmManual();
    EXPECT_FLOAT_EQ(processor.io_offset_frames_.load(), c.confirmed);
    EXPECT_FALSE(processor.manual_delay_mode_.load());
    EXPECT_FALSE(cal.isCalibrating());
    queue.drain();
    ASSERT_EQ(recorder.logs.size(), 1u);
    EXPECT_EQ(recorder.logs[0].text, c.line);
    EXPECT_EQ(recorder.logs[0].level, "success");
    ASSERT_EQ(recorder.results.size(), 1u);
    const nlohmann::json& r = recorder.results[0];
    // The eight keys of an automatic run plus `manual`. The three quality figures are present but
    // zero, since nothing was measured.
    EXPECT_EQ(r.size(), 9u);
    EXPECT_TRUE(r["success"].get<bool>());
    EXPECT_TRUE(r["manual"].get<bool>());
    EXPECT_NEAR(r["hardwareRtlMs"].get<double>(), c.latency_ms, 1e-4);
    EXPECT_NEAR(r["hardwareRtlFrames"].get<double>(), c.latency_ms / 40.0, 1e-6);
    EXPECT_FLOAT_EQ(r["suggestedOffsetFrames"].get<float>(), c.confirmed);
    EXPECT_EQ(r["peakRatio"].get<double>(), 0.0);
    EXPECT_EQ(r["energyRatio"].get<double>(), 0.0);
    EXPECT_EQ(r["peakSharpness"].get<double>(), 0.0);
    EXPECT_EQ(r["error"], "");
    EXPECT_TRUE(recorder.offsets.empty());  // the offset is already in the processor

    cal.confirmManual();  // outside manual mode: nothing
    queue.drain();
    EXPECT_EQ(recorder.results.size(), 1u);

    calibration.reset();
    io.reset();
    recorder.clear();
  }
}

TEST_F(TamborilCalibrationTest, CancelInManualModeRestoresTheOffset) {
  TamborilCalibration& cal = make();
  // startManual() remembers this value; the later 3.25 stands for the user's change that
  // cancelling has to undo.
  processor.io_offset_frames_ = 1.5f;
  ASSERT_TRUE(cal.startManual());
  processor.io_offset_frames_ = 3.25f;
  cal.cancel();
  // Called directly, on the main thread, before anything queued runs.
  ASSERT_EQ(recorder.offsets.size(), 1u);
  EXPECT_FLOAT_EQ(recorder.offsets[0], 1.5f);
  EXPECT_FALSE(processor.manual_delay_mode_.load());
  EXPECT_FALSE(cal.isCalibrating());
  queue.drain();
  ASSERT_EQ(recorder.logs.size(), 1u);
  EXPECT_EQ(recorder.logs[0].text, "[Cancel] Calibration cancelled.");
  EXPECT_EQ(recorder.logs[0].level, "warn");
  EXPECT_TRUE(recorder.results.empty());

  // The remembered offset is handed back once only; a second cancel must not overwrite an offset
  // set since.
  cal.cancel();  // not in manual mode: the offset handler stays quiet
  EXPECT_EQ(recorder.offsets.size(), 1u);
  EXPECT_FALSE(recorder.off_main_thread);
}

}  // namespace
}  // namespace tamboril::audio
