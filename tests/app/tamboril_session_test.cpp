// A complete use of the application, as a new user goes through it, scripted
// through the real page in the running application: start, pick a model,
// play for 10 s, type a text prompt, pick a preset, calibrate with the
// sweep, save the take, quit with Ctrl+Q. Every step's effect is checked in
// the files, the logs or the state pushed to the page. Run under
// scripts/with-services.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <thread>

#include "e2e_support.h"

namespace tamboril::app::testing {
namespace {

namespace fs = std::filesystem;

// Steps that need work not yet merged when this test was written: the step
// is written in full and runs once its switch is true.
//   presets:     the preset store and preview wired to the page's messages
//                (src/app/controller_presets.cpp)
//   calibration: calibration control from the page (controller_calibration.cpp)
//   saveTake:    the audio export (controller_inputs.cpp) and the scripted
//                file dialogs (TAMBORIL_TEST_PANEL_ANSWERS, see panelAnswers)
constexpr bool kPresetsMerged = true;
constexpr bool kCalibrationMerged = true;
constexpr bool kSaveTakeMerged = true;

constexpr double kAudible = 0.01;  // full scale 1

// The environment that scripts the application's file dialogs: `answers`
// are the paths the dialogs return, in order.
std::map<std::string, std::optional<std::string>> panelAnswers(const std::vector<std::string>& answers,
                                                               const std::string& scratch) {
  const std::string file = scratch + "/panel-answers.txt";
  std::ofstream out(file);
  for (const std::string& a : answers) out << a << "\n";
  return {{"TAMBORIL_TEST_PANEL_ANSWERS", file}};
}

// The factory preset `id` from the bundle's presets.json.
json factoryPreset(const std::string& id) {
  const json groups =
      json::parse(readText(std::string(TAMBORIL_BUNDLE_DIR_PATH) + "/presets/presets.json"), nullptr, false);
  if (groups.is_array())
    for (const json& g : groups)
      for (const json& p : g.value("presets", json::array()))
        if (p.value("id", "") == id) return p;
  return nullptr;
}

struct WavInfo {
  int rate = 0;
  int channels = 0;
  sf_count_t frames = 0;
  double peak = 0;
};
std::optional<WavInfo> readWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return std::nullopt;
  WavInfo out{info.samplerate, info.channels, info.frames, 0};
  std::vector<float> samples(static_cast<size_t>(info.frames) * info.channels);
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  for (float v : samples) out.peak = std::max(out.peak, static_cast<double>(std::fabs(v)));
  return out;
}

// Calibration runs the test allows for runs spoilt by an output dropout.
constexpr int kCalibrationRuns = 5;

bool spoiltByADropout(const json& result) {
  return !result.value("success", false) &&
         result.value("error", "").rfind("Audio playback was interrupted during the measurement.", 0) == 0;
}

void skippedStep(const char* name) {
  std::cout << "[   NOTE   ] step \"" << name << "\" not run: its switch is off until its work is merged\n";
  ::testing::Test::RecordProperty(std::string("skipped_step_") + name, "not merged");
}

TEST_F(EndToEndTest, ACompleteSessionThroughThePage) {
  PrivateSink sink("session");
  ASSERT_TRUE(sink.loaded());
  useSink(sink);
  MonitorRecording recording(sink.monitor(), home_.path());
  const std::string take = home_ / "takes/evening.wav";
  fs::create_directories(home_ / "takes");

  // --- Start ---
  start("e2e-session.log", {}, panelAnswers({take}, home_.path()));
  ASSERT_TRUE(waitForSlowState(modelRunning("zentra3_demo"), kStartBound)) << log();
  ASSERT_NE(findWindow(), 0u);

  // --- Pick a model: one that arrived after the start, found with Refresh ---
  fs::copy(modelsFolder() + "/zentra3_demo", modelsFolder() + "/zentra3_other", fs::copy_options::recursive);
  markLog();
  step("e2e.click('#models-refresh');");
  ASSERT_TRUE(waitForState("localModels", [](const json& names) {
    return std::find(names.begin(), names.end(), "zentra3_other") != names.end();
  })) << log();
  step("e2e.click('.model-row[data-name=\"zentra3_other\"] .model-load');");
  ASSERT_TRUE(waitForSlowState(modelRunning("zentra3_other"), kStartBound)) << log();
  EXPECT_NE(out().rfind("Loading exported MLX function: " + modelsFolder() + "/zentra3_other/"), std::string::npos);
  EXPECT_EQ(settingsFile().value("Tamboril_ModelName", ""), "zentra3_other");

  // --- Play for 10 s (no silence at the start) ---
  step("e2e.set('#param-66', 0);");
  ASSERT_TRUE(waitForSlowState(paramIs("66", 0))) << log();
  ASSERT_TRUE(recording.started());
  markLog();
  const size_t at_play = recording.frames();
  step("e2e.click('#play');");
  ASSERT_TRUE(waitForSlowState(playing(true))) << log();
  ASSERT_TRUE(waitForSlowState([](const json& s) { return s.value("exportSeconds", 0) >= 10; }, kStartBound)) << log();
  EXPECT_TRUE(pollUntil([&] { return recording.firstAtLeast(kAudible, at_play).has_value(); }, kStepBound))
      << "no sound on the monitor";
  EXPECT_TRUE(waitForLine("Tamboril UI: event frame ", kStepBound, true));
  EXPECT_EQ(value("document.querySelector('#save-audio').disabled"), false);

  // --- A text prompt, typed into the prompt field and sent with Enter ---
  // The style tokens also move with the automatic fine-variant step and the
  // live input's style: both turned off first, so only the prompt moves them.
  step("e2e.click('#param-71'); e2e.set('#mirror-amount', 0);");
  ASSERT_TRUE(waitForSlowState([](const json& s) { return paramIs("71", 0)(s) && paramIs("73", 0)(s); })) << log();
  const int settled_at = currentState().value("exportSeconds", 0) + 2;
  markLog();
  const auto settled = waitForSlowState([&](const json& s) { return s.value("exportSeconds", 0) >= settled_at; });
  ASSERT_TRUE(settled) << log();
  const json tokens_before = (*settled)["quarnTokens"];
  markLog();
  step("e2e.focus('#prompt-text');");
  typeText("warm dub bass");
  keys({"Return"});
  const auto prompted = waitForSlowState([&](const json& s) {
    const json& p = s["currentPrompt"];
    const json& t = s["quarnTokens"];
    return p.is_object() && p.value("kind", "") == "text" && p.value("name", "") == "warm dub bass" && t.is_array() &&
           t.size() == 12 && t != tokens_before &&
           std::any_of(t.begin(), t.end(), [](const json& v) { return v.is_number_integer() && v.get<int>() >= 0; });
  });
  ASSERT_TRUE(prompted) << "before: " << tokens_before << "\n" << log();
  // Nothing but the prompt moved them: before it, they stood still.
  for (const json& t : statesOf("quarnTokens")) {
    if (t == (*prompted)["quarnTokens"]) break;
    EXPECT_EQ(t, tokens_before);
  }
  EXPECT_EQ(value("document.querySelector('#prompt-current').textContent.includes('warm dub bass')"), true);

  // --- A factory preset ---
  if (kPresetsMerged) {
    const json preset = factoryPreset("deep-bass");
    ASSERT_TRUE(preset.is_object());
    const json preset_tokens = preset["tokens"];
    markLog();
    step("e2e.click('.preset[data-id=\"deep-bass\"] .preset-select');");
    const auto chosen = waitForSlowState([&](const json& s) {
      const json& p = s["currentPrompt"];
      const json& t = s["quarnTokens"];
      if (!p.is_object() || p.value("kind", "") != "preset" || p.value("id", "") != "deep-bass") return false;
      if (!t.is_array() || t.size() != 12 || t[0] != preset_tokens[0]) return false;
      // The style resolution may mask the finer levels; the others are the preset's.
      for (size_t i = 0; i < 12; ++i)
        if (t[i] != preset_tokens[i] && t[i] != -1) return false;
      return true;
    });
    ASSERT_TRUE(chosen) << log();
    EXPECT_EQ((*chosen)["roles"], json::array({"bass"}));
  } else {
    skippedStep("presets");
  }

  // --- Calibration with the sweep, through the sink's own loopback ---
  if (kCalibrationMerged) {
    // With the countdown back at its default the restart that starts the
    // calibration keeps the model silent, so the baseline hears no tail of
    // the model's sound.
    step("e2e.set('#param-66', 10);");
    ASSERT_TRUE(waitForSlowState(paramIs("66", 10))) << log();
    // Calibrate (the sweep) is pressed as a person does: once the page shows
    // nothing loading or calibrating, and again when the press was not
    // taken. The page may not show yet the restart that ended the last run,
    // and the application drops a start that comes during one. A start it
    // takes it answers at once with a cleared result, which reaches the
    // page before the answer to a round trip sent after the press. The mark
    // is left just before the press that was taken.
    const auto startSweep = [&] {
      const auto idle = [](const json& s) { return !s.value("isLoading", true) && !s.value("isCalibrating", true); };
      const auto deadline = std::chrono::steady_clock::now() + kStartBound;
      while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(pollUntil([&] { return idle(currentState()); }, kStartBound)) << log();
        markLog();
        ASSERT_NO_FATAL_FAILURE(
            step("e2e.choose('#cal-mode', 'sweep');"
                 "if (!document.querySelector('#cal-start').disabled) e2e.click('#cal-start');"));
        value("0");
        for (const json& r : statesOf("calibrationResult"))
          if (r.is_null()) return;
        std::this_thread::sleep_for(100ms);
      }
      FAIL() << "no calibration started\n" << log();
    };
    // A run the machine was too busy to play on time measures nothing and
    // says so: the person calibrates again.
    std::optional<json> result;
    for (int run = 1; run <= kCalibrationRuns; ++run) {
      ASSERT_NO_FATAL_FAILURE(startSweep());
      ASSERT_TRUE(waitForSlowState([](const json& s) { return s.value("isCalibrating", false); })) << log();
      // The result comes after the run (and after the page saw it end).
      result = waitForState(
          "calibrationResult", [](const json& r) { return r.is_object(); }, kStartBound);
      ASSERT_TRUE(result) << log();
      if (!spoiltByADropout(*result)) break;
      std::cout << "[   NOTE   ] calibration run " << run << " spoilt by an output dropout: " << result->dump() << "\n";
    }
    EXPECT_EQ(result->value("success", false), true) << result->dump();
    const json offsets = settingsFile().value("Tamboril_IoOffsetsByDevices", json::object());
    const std::string pair = sink.monitor() + "|" + sink.name();
    ASSERT_TRUE(offsets.contains(pair) && offsets[pair].is_number()) << offsets.dump();
    const double saved = offsets[pair].get<double>();
    EXPECT_GE(saved, 0.0);
    EXPECT_LE(saved, 6.0);
    const auto applied = waitForSlowState([&](const json& s) {
      return s.value("ioOffsetEstimated", true) == false && s["params"].is_object() &&
             std::fabs(s["params"].value("51", -1.0) - saved) < 0.01;
    });
    EXPECT_TRUE(applied) << "the measured offset " << saved << " is not in force\n" << log();
  } else {
    skippedStep("calibration");
  }

  // --- Save the take: the save dialog answers with `take` ---
  if (kSaveTakeMerged) {
    // A calibration restarts the model, which starts a new take: play on
    // until there is one to save.
    if (!currentState().value("isPlaying", false)) step("e2e.click('#play');");
    // The calibration's restart silenced the output for the countdown: the
    // Mute button lifts it (force silence off ends the countdown). The
    // countdown runs while playing and may have ended by now: then the page
    // shows the output on already, and the button would silence it again.
    ASSERT_TRUE(waitForSlowState(paramIs("58", 1))) << log();
    for (const Snapshot& s : snapshots())
      if (s.end > log_from_ && paramIs("58", 1)(s.state)) {
        log_from_ = s.end;  // from the silenced state on
        break;
      }
    step("if (document.querySelector('#param-58').getAttribute('aria-pressed') === 'true') e2e.click('#param-58');");
    ASSERT_TRUE(waitForSlowState(paramIs("58", 0))) << log();
    // Sound on the output meter, which reads what goes into the take: the
    // take holds sound from here on, however long the way there took.
    ASSERT_TRUE(waitForOutputPeak(kAudible, kStartBound)) << "no sound since Mute was lifted\n" << log();
    ASSERT_TRUE(waitForSlowState(
        [](const json& s) {
          return s.value("isPlaying", false) && s.value("canSave", false) && s.value("exportSeconds", 0) >= 3;
        },
        kStartBound))
        << log();
    step("e2e.click('#save-audio');");
    // The three files are complete once the export says so.
    ASSERT_TRUE(waitForLine("[tamboril] Exported ", kStepBound, /*prefix=*/true)) << log();
    const std::string stem = take.substr(0, take.size() - 4);
    for (const std::string& file : {take, stem + "_input.wav", stem + "_output.wav"}) {
      SCOPED_TRACE(file);
      ASSERT_TRUE(pollUntil([&] { return fs::exists(file) && readWav(file).has_value(); }, kStepBound)) << log();
      const auto wav = readWav(file);
      EXPECT_EQ(wav->rate, 48000);
      EXPECT_EQ(wav->channels, 2);
      EXPECT_GE(wav->frames, 3 * 48000);
    }
    EXPECT_GT(readWav(stem + "_output.wav")->peak, kAudible) << "the take's output is silent";
    EXPECT_EQ(settingsFile().value("Tamboril_AudioSaveDir", ""), home_ / "takes");
  } else {
    skippedStep("saveTake");
  }

  // --- Quit ---
  quitWithCtrlQ();
  expectNoPageErrors();
}

}  // namespace
}  // namespace tamboril::app::testing
