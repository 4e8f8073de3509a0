// Calibration from the page, through the controller with the stand-in model
// on the fake audio backend: the four handlers' effects on the page, the
// parameter and the processor, the start rules (one calibration at a time,
// only with a model and not while loading, fields read by the message
// rules), automatic runs through a simulated duplex device and without
// input, failing starts, and the manual mode's confirm and cancel.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "audio/calibration_engine.h"
#include "audio/fake_duplex.h"
#include "audio/tamboril_calibration.h"
#include "controller_with_model.h"

namespace tamboril::app {
namespace {

using calibration::EngineState;
using nlohmann::json;
using testing::ControllerFixture;
using testing::ControllerWithModel;
using Permission = audio::TamborilCalibration::MicrophonePermission;

constexpr char kPair[] = "mic|speakers";

class ControllerCalibration : public ControllerWithModel {
 protected:
  json savedOffsets() { return settings_->get_dictionary("Tamboril_IoOffsetsByDevices"); }
  float offset() { return processor().io_offset_frames_.load(); }
  EngineState engineState() { return processor().calibration_engine_.state_.load(); }
  // The front end's log lines that reached the page, as messages.
  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    for (const json& e : page_->events("calibrationLog")) out.push_back(e["message"].get<std::string>());
    return out;
  }
  size_t logsStartingWith(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& m : logMessages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }
  // The results the page received, nulls left out.
  std::vector<json> results() {
    std::vector<json> out;
    for (const json& r : page_->stateValues("calibrationResult"))
      if (!r.is_null()) out.push_back(r);
    return out;
  }

  // The timeline resets the page saw after the calibration's result: the
  // restart that ends a run.
  size_t restartsAfterTheResult() {
    size_t n = 0;
    bool after = false;
    for (const auto& e : page_->entries()) {
      if (!e.is_event && e.value.contains("calibrationResult") && !e.value["calibrationResult"].is_null()) after = true;
      if (after && e.is_event && e.value["name"] == "timelineReset") ++n;
    }
    return n;
  }

  // Runs an automatic calibration that the page has just asked for through
  // the simulated duplex device (`delay` samples of round trip). The device
  // plays from after the restart that precedes the run (a restart must not
  // meet a device that still runs) until the engine is done, and the run's
  // first job waits until the device plays: the engine's wait for input
  // never depends on how soon this thread gets to start the device. (Until
  // the engine plays its signal the device plays silence: the start-up
  // countdown still silences the model.) Returns once the page has the
  // result.
  void measureThroughDuplex(size_t delay) {
    // The restart has run; its end waits on the main queue.
    background_.wait_idle();
    // Both workers wait at the gate, so the job that the run posts once the
    // restart's end starts it waits behind them (first posted, first started).
    struct Gate {
      std::promise<void> promise;
      std::shared_future<void> opened = promise.get_future().share();
      bool open = false;
      void openNow() {
        if (!open) promise.set_value();
        open = true;
      }
      ~Gate() { openNow(); }
    } gate;
    for (int i = 0; i < 2; ++i) background_.post([opened = gate.opened] { opened.wait(); });
    ASSERT_TRUE(waitFor([&] {
      return !controller_->isLoading() && !controller_->calibrationPending() &&
             controller_->calibration().isCalibrating();
    }));
    ASSERT_EQ(engineState(), EngineState::Idle);
    std::optional<audio::testing::FakeDuplex> device;
    device.emplace(*backend_, delay, true);
    gate.openNow();
    // The main queue waits meanwhile: the engine's reports pile up in it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engineState() != EngineState::Complete && engineState() != EngineState::Failed &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    device.reset();
    ASSERT_TRUE(waitFor([&] { return !results().empty(); }));
  }
};

// ---- The handlers -----------------------------------------------------------

TEST_F(ControllerCalibration, LogProgressAndOffsetHandlersReachThePageAndTheProcessor) {
  TamborilController& c = make();
  const std::int64_t before = g_get_real_time() / 1000;
  c.calibration().log("[Cancel] Calibration cancelled.", "warn");
  c.calibration().progress(0.3f, "Playing test signal & capturing response...");
  queue_->drain();
  const std::int64_t after = g_get_real_time() / 1000;

  const auto logs = page_->events("calibrationLog");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].size(), 3u);
  ASSERT_TRUE(logs[0]["timestamp"].is_number_integer()) << logs[0].dump();
  EXPECT_GE(logs[0]["timestamp"].get<std::int64_t>(), before);
  EXPECT_LE(logs[0]["timestamp"].get<std::int64_t>(), after);
  EXPECT_EQ(logs[0]["level"], "warn");
  EXPECT_EQ(logs[0]["message"], "[Cancel] Calibration cancelled.");
  EXPECT_EQ(page_->current("calibrationProgress"),
            (json{{"progress", 0.3}, {"status", "Playing test signal & capturing response..."}}));

  // A cancelled manual run hands back its starting offset: parameter 51,
  // saved for the pair in use.
  c.calibration().offsetHandler()(1.25f);
  EXPECT_FLOAT_EQ(offset(), 1.25f);
  EXPECT_EQ(savedOffsets(), (json{{kPair, 1.25}}));
  EXPECT_FALSE(c.ioOffsetEstimated());
}

TEST_F(ControllerCalibration, CompletionAppliesTheRoundedOffsetRestartsAndPushesTheResult) {
  TamborilController& c = startWithModel();
  struct Case {
    const char* name;
    json result;
    float expected_offset;  // 1.0 when unchanged
  };
  auto automatic = [](json success, std::optional<double> suggested) {
    json r = {{"success", success}, {"hardwareRtlMs", 30.0}, {"error", ""}};
    if (suggested) r["suggestedOffsetFrames"] = *suggested;
    return r;
  };
  const Case cases[] = {
      {"rounded in single precision", automatic(true, 2.345), 2.35f},
      {"clamped above", automatic(true, 7.5), 6.0f},
      {"clamped below", automatic(true, -0.4), 0.0f},
      {"failed", automatic(false, 3.0), 1.0f},
      {"no suggested offset", automatic(true, std::nullopt), 1.0f},
      {"success not a boolean", automatic("true", 3.0), 1.0f},
      {"only success and error", json{{"success", false}, {"error", "Input device failed to start."}}, 1.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.applyParam(51, 1.0f);
    page_->clear();
    c.calibration().completionHandler()(k.result);
    EXPECT_FLOAT_EQ(offset(), k.expected_offset);
    EXPECT_FLOAT_EQ(savedOffsets()[kPair].get<float>(), k.expected_offset);
    // A restart without loading the model again, result or not.
    EXPECT_TRUE(c.isLoading());
    EXPECT_EQ(page_->current("calibrationResult"), k.result);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(page_->events("timelineReset").size(), 1u);
    EXPECT_TRUE(c.isInitialized());
  }
}

// ---- Start rules ---------------------------------------------------------------

TEST_F(ControllerCalibration, StartNeedsAModelAndNoLoadOrCalibrationUnderWay) {
  {
    SCOPED_TRACE("no model");
    make();
    post({{"type", "startCalibration"}, {"warmstartMs", 0}});
    queue_->drain();
    EXPECT_TRUE(page_->stateValues("calibrationResult").empty());
    EXPECT_FALSE(controller_->calibrationPending());
  }
  TamborilController& c = startWithModel();
  {
    SCOPED_TRACE("while loading");
    page_->clear();
    c.resetModelThen(nullptr);
    ASSERT_TRUE(c.isLoading());
    post({{"type", "startCalibration"}, {"warmstartMs", 0}});
    EXPECT_TRUE(page_->stateValues("calibrationResult").empty());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(logsStartingWith("[1/5 Init]"), 0u);
  }
  {
    SCOPED_TRACE("twice in a row");
    page_->clear();
    // A warm-up that lasts until the cancel below: the run is under way for
    // the third start however slowly this thread goes (a run without input
    // would end on its own after the engine's wait for input).
    post({{"type", "startCalibration"}, {"warmstartMs", 600000}});
    EXPECT_TRUE(c.calibrationPending());
    EXPECT_EQ(page_->slowStates().back()["isCalibrating"], true);
    post({{"type", "startCalibration"}, {"mode", "pulse"}, {"warmstartMs", 0}});
    EXPECT_EQ(page_->stateValues("calibrationResult"), std::vector<json>{nullptr});
    EXPECT_EQ(page_->stateValues("calibrationProgress"), std::vector<json>{nullptr});
    ASSERT_TRUE(waitFor([&] { return !c.isLoading() && logsStartingWith("[1/5 Init]") > 0; }));
    EXPECT_FALSE(c.calibrationPending());
    EXPECT_TRUE(c.calibration().isCalibrating());
    // Once running, a third start is refused too.
    post({{"type", "startCalibration"}, {"warmstartMs", 0}});
    EXPECT_FALSE(c.calibrationPending());
    post({{"type", "cancelCalibration"}});
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(logMessages()[0],
              "[1/5 Init] startCalibration received (mode=sweep, warmstart=600000ms, fullModel=NO, "
              "minSharpness=2.0)");
    EXPECT_EQ(logsStartingWith("[1/5 Init]"), 1u);
  }
}

TEST_F(ControllerCalibration, StartFieldsFollowTheMessageRules) {
  TamborilController& c = startWithModel();
  struct Case {
    const char* name;
    json body;
    const char* init_line;  // nullptr: the message has no effect
  };
  const Case cases[] = {
      {"defaults", json::object(),
       "[1/5 Init] startCalibration received (mode=sweep, warmstart=1000ms, fullModel=NO, minSharpness=2.0)"},
      {"mode not text counts as none",
       {{"mode", 7}, {"warmstartMs", 0}},
       "[1/5 Init] startCalibration received (mode=sweep, warmstart=0ms, fullModel=NO, minSharpness=2.0)"},
      {"every field",
       {{"mode", "pulse"}, {"warmstartMs", "20"}, {"fullModelPipeline", true}, {"minSharpness", 1.2}},
       "[1/5 Init] startCalibration received (mode=pulse, warmstart=20ms, fullModel=YES, minSharpness=1.2)"},
      {"warm-up of the wrong kind", {{"warmstartMs", json::array({1})}}, nullptr},
      {"pipeline switch of the wrong kind", {{"fullModelPipeline", "yes"}}, nullptr},
      {"sharpness of the wrong kind", {{"minSharpness", nullptr}}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    page_->clear();
    json message = k.body;
    message["type"] = "startCalibration";
    post(message);
    if (!k.init_line) {
      EXPECT_FALSE(c.calibrationPending());
      EXPECT_TRUE(page_->stateValues("calibrationResult").empty());
      continue;
    }
    ASSERT_TRUE(waitFor([&] { return logsStartingWith("[1/5 Init]") > 0; }));
    EXPECT_EQ(logMessages()[0], k.init_line);
    post({{"type", "cancelCalibration"}});
    ASSERT_TRUE(waitIdle());
    EXPECT_FALSE(c.calibration().isCalibrating());
  }
}

TEST_F(ControllerCalibration, AStartEndedBeforeItsRestartFinishesNeverRuns) {
  TamborilController& c = startWithModel();
  const std::vector<std::pair<const char*, json>> enders = {
      {"cancel", {{"type", "cancelCalibration"}}},
      {"confirm", {{"type", "confirmManualCalibration"}}},
      {"device choice", {{"type", "setOutputDevice"}, {"id", 4}}},
  };
  for (const auto& [name, message] : enders) {
    SCOPED_TRACE(name);
    page_->clear();
    post({{"type", "startCalibration"}, {"warmstartMs", 0}});
    ASSERT_TRUE(c.calibrationPending());
    post(message);
    EXPECT_FALSE(c.calibrationPending());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(logsStartingWith("[1/5 Init]"), 0u);
    EXPECT_FALSE(c.calibration().isCalibrating());
    EXPECT_EQ(page_->slowStates().back()["isCalibrating"], false);
  }
}

// ---- Automatic runs -------------------------------------------------------------

TEST_F(ControllerCalibration, SweepThroughADuplexDeviceBecomesTheOffsetOfThePair) {
  TamborilController& c = startWithModel();
  page_->clear();
  post({{"type", "startCalibration"}, {"warmstartMs", 0}});
  measureThroughDuplex(2400);  // 50 ms
  const auto got = results();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]["success"].get<bool>()) << got[0].dump();
  EXPECT_NEAR(got[0]["hardwareRtlMs"].get<double>(), 50.0, 0.05);
  EXPECT_NEAR(got[0]["suggestedOffsetFrames"].get<double>(), 1.55, 1e-9);  // 5 - (50 + 88) / 40
  EXPECT_FLOAT_EQ(offset(), 1.55f);
  EXPECT_EQ(savedOffsets(), (json{{kPair, 1.55}}));
  EXPECT_FALSE(c.ioOffsetEstimated());

  // Progress and log lines arrived before the result, with their levels.
  const auto progress = page_->stateValues("calibrationProgress");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back(), (json{{"progress", 1.0}, {"status", "Calibration Complete"}}));
  bool success_line = false;
  for (const json& e : page_->events("calibrationLog")) {
    if (e["message"].get<std::string>().rfind("[5/5 SUCCESS] RTL=50.00 ms", 0) == 0) {
      success_line = true;
      EXPECT_EQ(e["level"], "success");
    }
  }
  EXPECT_TRUE(success_line);
  // The success line comes before the result.
  const auto entries = page_->entries();
  size_t last_log = 0, result_at = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_event && entries[i].value["name"] == "calibrationLog") last_log = i;
    if (!entries[i].is_event && entries[i].value.contains("calibrationResult") &&
        !entries[i].value["calibrationResult"].is_null())
      result_at = i;
  }
  EXPECT_LT(last_log, result_at);

  // The run ends with a restart; the processor is paused again (not playing).
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(restartsAfterTheResult(), 1u);
  EXPECT_TRUE(processor().paused_.load());
  EXPECT_FALSE(c.calibration().isCalibrating());
}

TEST_F(ControllerCalibration, WithoutInputTheEnginesTextComesBackAndNothingIsApplied) {
  TamborilController& c = startWithModel();
  c.applyParam(51, 1.0f);
  page_->clear();
  post({{"type", "startCalibration"}, {"warmstartMs", 0}});
  // No device plays: the baseline waits for input in vain (3 s).
  ASSERT_TRUE(waitFor([&] { return !results().empty(); }));
  const json r = results()[0];
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"],
            "No audio input detected from microphone. Please ensure microphone permissions and input device are "
            "active.");
  EXPECT_FLOAT_EQ(offset(), 1.0f);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(restartsAfterTheResult(), 1u);
  EXPECT_TRUE(processor().paused_.load());
}

TEST_F(ControllerCalibration, FailingStartsReportTheirTextAndLeaveThePauseFlag) {
  TamborilController& c = startWithModel();
  const std::string clip = base_ / "input.wav";
  testing::writeTone(clip, 48000, 2, 2.0);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* text;
  };
  const Case cases[] = {
      {"microphone permission denied", [&] { c.calibration().setPermissionSource([] { return Permission::Denied; }); },
       "Microphone access is off. Allow Tamboril in System Settings > Privacy & Security > Microphone."},
      {"input from a file (after the warm-up cleared the pause flag)",
       [&] {
         c.calibration().setPermissionSource(nullptr);
         c.changeInputToFile(clip, 0, c.isPlaying());
         ASSERT_TRUE(waitIdle());
         ASSERT_TRUE(c.isInitialized());
       },
       "Input device failed to start. Check your mic or audio interface."},
  };
  for (const Case& k : cases) {
    for (const bool playing : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (playing ? ", playing" : ", stopped"));
      k.arrange();
      c.setPlaying(playing);
      ASSERT_EQ(processor().paused_.load(), !playing);
      page_->clear();
      post({{"type", "startCalibration"}, {"warmstartMs", 500}});
      ASSERT_TRUE(waitFor([&] { return !results().empty(); }));
      EXPECT_EQ(results()[0], (json{{"success", false}, {"error", k.text}}));
      ASSERT_TRUE(waitIdle());
      EXPECT_EQ(processor().paused_.load(), !playing);
      EXPECT_EQ(c.isPlaying(), playing);
    }
  }
}

// ---- Manual mode ------------------------------------------------------------------

TEST_F(ControllerCalibration, ManualConfirmationAt205) {
  TamborilController& c = startWithModel();
  page_->clear();
  post({{"type", "startCalibration"}, {"mode", "manual"}});
  ASSERT_TRUE(waitFor([&] { return !c.isLoading() && !c.calibrationPending(); }));
  EXPECT_TRUE(processor().manual_delay_mode_.load());
  EXPECT_FALSE(processor().force_silence_.load());
  EXPECT_TRUE(c.isPlaying());
  EXPECT_EQ(page_->slowStates().back()["isCalibrating"], true);

  post({{"type", "param"}, {"index", 51}, {"value", 2.05}});
  post({{"type", "confirmManualCalibration"}});
  EXPECT_FALSE(c.isPlaying());
  ASSERT_TRUE(waitFor([&] { return !results().empty(); }));
  const json r = results()[0];
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["manual"], true);
  EXPECT_NEAR(r["hardwareRtlMs"].get<double>(), 30.0, 1e-4);  // (5 - 2.05) x 40 - 88
  EXPECT_NEAR(r["hardwareRtlFrames"].get<double>(), 0.75, 1e-5);
  EXPECT_NEAR(r["suggestedOffsetFrames"].get<double>(), 2.05, 1e-6);
  EXPECT_FLOAT_EQ(offset(), 2.05f);
  EXPECT_EQ(savedOffsets(), (json{{kPair, 2.05}}));
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(processor().manual_delay_mode_.load());
  EXPECT_FALSE(c.calibration().isCalibrating());
}

TEST_F(ControllerCalibration, CancelInManualModeRestoresTheOffsetAndStopsPlaying) {
  TamborilController& c = startWithModel();
  c.applyParam(51, 1.5f);
  post({{"type", "startCalibration"}, {"mode", "manual"}});
  ASSERT_TRUE(waitFor([&] { return !c.isLoading() && !c.calibrationPending(); }));
  ASSERT_TRUE(processor().manual_delay_mode_.load());
  post({{"type", "param"}, {"index", 51}, {"value", 3.0}});
  post({{"type", "togglePlay"}, {"value", true}});
  post({{"type", "cancelCalibration"}});
  EXPECT_FALSE(processor().manual_delay_mode_.load());
  EXPECT_FALSE(c.isPlaying());
  EXPECT_TRUE(processor().paused_.load());
  EXPECT_FLOAT_EQ(offset(), 1.5f);
  EXPECT_EQ(savedOffsets(), (json{{kPair, 1.5}}));
  queue_->drain();
  EXPECT_TRUE(results().empty());

  // Cancelling an automatic run re-applies the play state instead.
  c.setPlaying(true);
  post({{"type", "startCalibration"}, {"warmstartMs", 5000}});
  ASSERT_TRUE(waitFor([&] { return !c.isLoading() && c.calibration().isCalibrating(); }));
  post({{"type", "cancelCalibration"}});
  EXPECT_TRUE(c.isPlaying());
  EXPECT_FALSE(processor().paused_.load());
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(c.calibration().isCalibrating());
}

}  // namespace
}  // namespace tamboril::app
