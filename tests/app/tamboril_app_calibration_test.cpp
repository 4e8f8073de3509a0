// Devices and calibration through the running application, driven by the
// test driver page, with the stand-in demo model, on the sound server of
// scripts/with-services: two null sinks of the test's own, whose monitors
// record what is played into them (a loopback). The device lists, the
// choice remembered across a restart, automatic calibrations (five sweeps
// and the click train) that set and store the offset of the device pair,
// the offset recalled on returning to the pair, the manual mode, and
// failing starts. The figures are printed as "[figures] ..." lines.
// Skipped without Xvfb or a sound server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "app_session.h"
#include "audio/pulse_null_sink.h"
#include "support/services.h"

namespace tamboril::app::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kRunBound = 300s;

bool haveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// Replaces every "$NAME" of `script` by its value.
std::string fill(std::string script, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    for (size_t at = script.find(name); at != std::string::npos; at = script.find(name, at + value.size()))
      script.replace(at, name.size(), value);
  }
  return script;
}

// Steps shared by the scripts: the model loaded and the sinks listed; the
// devices chosen; one calibration started (again while it is not taken:
// a start is dropped while a restart runs) and its result awaited.
const std::string kHelpers = R"JS(
function ready() {
  return {until: function (c) {
    return c.S.settings && c.S.settings.modelName === 'zentra3_demo' && c.S.isLoading === false &&
           !!c.device('outputDevices', '$A') && !!c.device('inputDevices', 'Monitor of $A') &&
           !!c.device('outputDevices', '$B');
  }, label: 'model and devices'};
}
function choose(output, input) {
  return [
    {post: function (c) { return {type: 'setOutputDevice', id: c.device('outputDevices', output).id}; }},
    {post: function (c) { return {type: 'setInputDevice', id: c.device('inputDevices', input).id}; }},
    {until: function (c) {
      return c.device('outputDevices', output).selected && c.device('inputDevices', input).selected;
    }, label: 'chosen ' + output + ' / ' + input}
  ];
}
function calibrate(tag, message) {
  message.type = 'startCalibration';
  var v = {starting: true, posted: 0, nulls: 0, results: 0, retries: 0};
  return [
    {mark: tag},
    {log: 'calibrate ' + tag},
    {until: function (c) {
      if (v.starting) {
        if (c.since(tag, 'state:calibrationResult:null') > v.nulls) {
          v.starting = false;
        } else if (!c.S.isLoading && Date.now() - v.posted > 3000) {
          v.posted = Date.now();
          c.post(message);
        }
        return false;
      }
      if (c.since(tag, 'state:calibrationResult') <= v.results) return false;
      v.results = c.since(tag, 'state:calibrationResult');
      var r = c.S.calibrationResult;
      // A run spoilt by a dropout of the output measured nothing: again.
      if (r && !r.success && /^Audio playback was interrupted/.test(r.error) && ++v.retries <= 5) {
        v.starting = true;
        v.posted = 0;
        v.nulls = c.since(tag, 'state:calibrationResult:null');
        return false;
      }
      return true;
    }, label: tag, timeoutMs: 240000},
    {log: 'calibrated ' + tag}
  ];
}
)JS";

class TamborilAppCalibrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMBORIL_NEED_SERVICE(haveTool("Xvfb"), "Xvfb is not installed");
    TAMBORIL_NEED_SERVICE(audio::testing::pulse_configured(), "no sound server (run under scripts/with-services)");
    sink_a_ = std::make_unique<audio::testing::NullSink>("a");
    sink_b_ = std::make_unique<audio::testing::NullSink>("b");
    session_ = std::make_unique<AppSession>(TAMBORIL_TEST_ARTIFACTS_DIR);
    ASSERT_TRUE(session_->installDemoModel());
  }
  void TearDown() override {
    session_.reset();
    sink_b_.reset();
    sink_a_.reset();
  }

  std::string steps(const std::string& body) {
    return fill(kHelpers + body, {{"$A", sink_a_->name()}, {"$B", sink_b_->name()}, {"$CLIP", clip_}});
  }
  std::string pairKey() const { return sink_a_->monitor() + "|" + sink_a_->name(); }
  // Runs the application with `script` until the page's steps end; then
  // quits it.
  void run(const std::string& script, const std::string& log_name) {
    session_->setSteps(steps(script));
    ASSERT_TRUE(session_->start(log_name));
    const bool done = session_->waitForSteps(kRunBound);
    const std::string log = session_->log();
    EXPECT_TRUE(session_->stop()) << "no clean exit";
    ASSERT_TRUE(done) << log;
  }
  // The results the page received (nulls left out, and runs spoilt by a
  // dropout of the output, which the page ran again).
  std::vector<json> results(const std::string& after = "") {
    std::vector<json> out;
    for (const json& r : session_->states("calibrationResult", after)) {
      if (r.is_null()) continue;
      if (r.value("error", "").rfind("Audio playback was interrupted", 0) == 0) {
        std::cout << "[figures] dropout, run again: " << r.dump() << std::endl;
        continue;
      }
      out.push_back(r);
    }
    return out;
  }
  // Parameter 51 as the page last saw it.
  double pageOffset() {
    const auto params = session_->states("params");
    return params.empty() ? -1.0 : params.back().at("51").get<double>();
  }

  std::unique_ptr<audio::testing::NullSink> sink_a_, sink_b_;
  std::unique_ptr<AppSession> session_;
  std::string clip_;  // an input file, when the test has one
};

TEST_F(TamborilAppCalibrationTest, DevicesChosenCalibratedAndRemembered) {
  run(R"JS(
window.STEPS = [].concat(
  [ready(), {post: {type: 'listDevices'}, log: 'listed'}],
  choose('$A', 'Monitor of $A'),
  [{log: 'chosen'}],
  calibrate('sweep1', {mode: 'sweep'}),
  calibrate('sweep2', {mode: 'sweep'}),
  calibrate('sweep3', {mode: 'sweep'}),
  calibrate('sweep4', {mode: 'sweep'}),
  calibrate('sweep5', {mode: 'sweep'}),
  calibrate('pulse', {mode: 'pulse', minSharpness: 1.2}),
  [{until: function (c) { return !c.S.isLoading && !c.S.isCalibrating; }, label: 'idle'},
   {mark: 'away'},
   {post: function (c) { return {type: 'setOutputDevice', id: c.device('outputDevices', '$B').id}; }},
   {until: function (c) { return c.device('outputDevices', '$B').selected; }, label: 'output B'},
   {log: 'output B'},
   {post: function (c) { return {type: 'setOutputDevice', id: c.device('outputDevices', '$A').id}; }},
   {until: function (c) {
     // The event comes before the push that shows the recalled offset in
     // force; that push is waited for too, or the application may be asked
     // to quit before the page has logged it.
     return c.device('outputDevices', '$A').selected && c.since('away', 'ioOffsetRecalled') > 0 &&
            !!c.S.params && c.S.params['51'] === c.last('ioOffsetRecalled');
   }, label: 'recalled'},
   {log: 'back to A'}]
);
)JS",
      "tamboril-app-calibration.log");

  // The lists after "listDevices" hold both sinks and the monitors.
  const auto inputs = session_->states("inputDevices", "Tamboril UI: step listed");
  const auto outputs = session_->states("outputDevices", "Tamboril UI: step listed");
  ASSERT_FALSE(inputs.empty());
  ASSERT_FALSE(outputs.empty());
  auto named = [](const json& list, const std::string& name) {
    for (const json& d : list)
      if (d.at("name") == name) return d;
    return json();
  };
  EXPECT_FALSE(named(outputs[0], sink_a_->name()).is_null()) << outputs[0].dump();
  EXPECT_FALSE(named(inputs[0], "Monitor of " + sink_a_->name()).is_null()) << inputs[0].dump();
  EXPECT_FALSE(named(outputs[0], "Null Output").is_null()) << "the services' own null sink";
  EXPECT_FALSE(named(inputs[0], "Monitor of Null Output").is_null());

  // Five sweeps and the click train, all successful.
  const auto got = results();
  ASSERT_EQ(got.size(), 6u) << session_->log();
  std::vector<double> sweeps;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].at("success"), true) << got[i].dump();
    std::cout << "[figures] " << (i < 5 ? "sweep " : "click train (min sharpness 1.2) ") << got[i].dump() << std::endl;
    if (i < 5) sweeps.push_back(got[i].at("hardwareRtlMs").get<double>());
  }
  const auto [low, high] = std::minmax_element(sweeps.begin(), sweeps.end());
  std::cout << "[figures] sweep spread " << *high - *low << " ms" << std::endl;
  EXPECT_LE(*high - *low, 3.0);
  std::vector<double> sorted = sweeps;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[2];
  EXPECT_NEAR(got[5].at("hardwareRtlMs").get<double>(), median, 3.0);
  EXPECT_GT(got[5].at("peakSharpness").get<double>(), 1.2);

  // Progress and the log reached the page; the success line carries its level.
  const auto progress = session_->states("calibrationProgress");
  EXPECT_GT(std::count_if(progress.begin(), progress.end(), [](const json& p) { return p.is_object(); }), 10);
  size_t success_lines = 0;
  for (const json& e : session_->events("calibrationLog")) {
    ASSERT_TRUE(e.at("timestamp").is_number_integer());
    if (e.at("message").get<std::string>().rfind("[5/5 SUCCESS] RTL=", 0) == 0) {
      EXPECT_EQ(e.at("level"), "success");
      ++success_lines;
    }
  }
  EXPECT_EQ(success_lines, 6u);

  // The last suggested offset is parameter 51 and is stored for the pair.
  const float expected = std::round(got[5].at("suggestedOffsetFrames").get<float>() * 100.0f) / 100.0f;
  const json settings = session_->settings();
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(settings.at("Tamboril_InputDeviceUID"), sink_a_->monitor());
  EXPECT_EQ(settings.at("Tamboril_OutputDeviceUID"), sink_a_->name());
  ASSERT_TRUE(settings.at("Tamboril_IoOffsetsByDevices").contains(pairKey())) << settings.dump();
  EXPECT_NEAR(settings.at("Tamboril_IoOffsetsByDevices").at(pairKey()).get<double>(), expected, 1e-6);
  EXPECT_NEAR(pageOffset(), expected, 1e-6);

  // Away to B (an estimate: nothing recalled), back to A: recalled.
  const auto recalled = session_->events("ioOffsetRecalled");
  ASSERT_EQ(recalled.size(), 1u);
  EXPECT_NEAR(recalled[0].get<double>(), expected, 1e-6);
  EXPECT_EQ(session_->events("ioOffsetRecalled", "Tamboril UI: step back to A").size(), 0u);
  EXPECT_EQ(session_->events("ioOffsetRecalled", "Tamboril UI: step output B").size(), 1u);

  // A restart: the devices are chosen again and their offset recalled.
  run(R"JS(window.STEPS = [ready()];)JS", "tamboril-app-calibration-restart.log");
  const auto inputs_after = session_->states("inputDevices");
  const auto outputs_after = session_->states("outputDevices");
  ASSERT_FALSE(inputs_after.empty());
  ASSERT_FALSE(outputs_after.empty());
  EXPECT_EQ(named(inputs_after.back(), "Monitor of " + sink_a_->name()).at("selected"), true);
  EXPECT_EQ(named(outputs_after.back(), sink_a_->name()).at("selected"), true);
  const auto recalled_at_start = session_->events("ioOffsetRecalled");
  ASSERT_EQ(recalled_at_start.size(), 1u);
  EXPECT_NEAR(recalled_at_start[0].get<double>(), expected, 1e-6);
  EXPECT_NEAR(pageOffset(), expected, 1e-6);
}

TEST_F(TamborilAppCalibrationTest, ManualModeAndFailingStarts) {
  const std::string clip = clip_ = session_->home() + "/input.flac";
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 '" + clip + "' synth 4 sine 330 gain -6").c_str()), 0);
  session_->setAnswers({clip});
  run(R"JS(
function manual(tag) {
  return [
    {mark: tag},
    {until: function (c) {
      if (c.S.isCalibrating && c.S.isPlaying && !c.S.isLoading) return true;
      if (!c.S.isLoading && !c.S.isCalibrating && Date.now() - (c.vars.posted || 0) > 3000) {
        c.vars.posted = Date.now();
        c.post({type: 'startCalibration', mode: 'manual'});
      }
      return false;
    }, label: 'manual ' + tag},
    {run: function (c) { c.vars.posted = 0; }}
  ];
}
window.STEPS = [].concat(
  [ready()],
  choose('$A', 'Monitor of $A'),
  manual('confirm'),
  [{post: {type: 'param', index: 51, value: 2.05}},
   {post: {type: 'confirmManualCalibration'}},
   {until: function (c) { return c.since('confirm', 'state:calibrationResult') > 0; }, label: 'confirmed'},
   {until: function (c) { return !c.S.isLoading && !c.S.isPlaying; }, label: 'stopped'},
   {log: 'confirmed'}],
  manual('cancel'),
  [{post: {type: 'param', index: 51, value: 3.5}},
   {post: {type: 'togglePlay', value: true}},
   {post: {type: 'cancelCalibration'}},
   {until: function (c) {
     return !c.S.isPlaying && !c.S.isCalibrating && c.S.params['51'] === 2.05;
   }, label: 'cancelled'},
   {log: 'cancelled'}],
  choose('$A', 'Monitor of $B'),
  calibrate('silent', {mode: 'sweep', warmstartMs: 0}),
  [{log: 'no signal'},
   {post: {type: 'pickInputFile'}},
   {until: function (c) {
     return c.S.settings && c.S.settings.inputFile === '$CLIP' && !c.S.isLoading && !c.S.isPlaying;
   }, label: 'file input'}],
  calibrate('file', {mode: 'sweep'}),
  [{until: function (c) { return !c.S.isLoading; }, label: 'after'}]
);
)JS",
      "tamboril-app-calibration-manual.log");

  const auto got = results();
  ASSERT_EQ(got.size(), 3u) << session_->log();
  // Confirmed at 2.05: (5 - 2.05) x 40 - 88 = 30 ms, 0.75 frames.
  const json& m = got[0];
  std::cout << "[figures] manual " << m.dump() << std::endl;
  EXPECT_EQ(m.at("success"), true);
  EXPECT_EQ(m.at("manual"), true);
  EXPECT_NEAR(m.at("hardwareRtlMs").get<double>(), 30.0, 1e-4);
  EXPECT_NEAR(m.at("hardwareRtlFrames").get<double>(), 0.75, 1e-5);
  EXPECT_NEAR(m.at("suggestedOffsetFrames").get<double>(), 2.05, 1e-6);
  EXPECT_EQ(m.at("error"), "");
  const json settings = session_->settings();
  EXPECT_NEAR(settings.at("Tamboril_IoOffsetsByDevices").at(pairKey()).get<double>(), 2.05, 1e-6);
  // Cancelled (the page waited for the offset of before and playing
  // stopped): still 2.05 in the settings too.

  // No signal at the input: the engine's text, logged as an error.
  const json& silent = got[1];
  std::cout << "[figures] no signal " << silent.dump() << std::endl;
  EXPECT_EQ(silent.at("success"), false);
  const std::string error = silent.at("error").get<std::string>();
  EXPECT_FALSE(error.empty());
  bool failed_line = false;
  for (const json& e : session_->events("calibrationLog"))
    if (e.at("message") == "[5/5 FAILED] Calibration routine failed: " + error) failed_line = e.at("level") == "error";
  EXPECT_TRUE(failed_line);

  // Input from a file: refused with the front end's text; still not playing.
  EXPECT_EQ(got[2],
            (json{{"success", false}, {"error", "Input device failed to start. Check your mic or audio interface."}}));
  const auto playing = session_->states("isPlaying", "Tamboril UI: step calibrate file");
  for (const json& p : playing) EXPECT_EQ(p, false);
  EXPECT_NE(session_->log().find("[tamboril] Test dialog: open \"Select an audio file to use instead of the "
                                 "microphone\" -> " +
                                 clip),
            std::string::npos);
}

}  // namespace
}  // namespace tamboril::app::testing
