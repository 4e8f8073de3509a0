// A whole session scripted through the page, with the native side's answers
// played by the test, and snapshots of every panel with a fixed state (kept
// under <build>/ui-snapshots for review).

#include <gdk/gdkkeysyms.h>

#include <cmath>
#include <filesystem>

#include "ui/page_test_support.h"

namespace tamboril::uitest {
namespace {

using nlohmann::json;

// Starts from the sample frame and replaces the two waveforms, the output peaks and the two
// timings; the other fields, the model input peaks among them, stay as the fixture has them. The
// result depends on nothing but the fixture, `i` and `silent`, so a rerun sends the same frames
// and the snapshots stay comparable.
json frameAt(int i, bool silent) {
  json frame = readFixture("samples.json")["frame"];
  json in = json::array(), out = json::array();
  for (int k = 0; k < 16; ++k) {
    // Time runs on from frame to frame: frame i covers i to i + 15/16 and the next one starts at i
    // + 1, so consecutive indices draw one unbroken curve. For i = 2, k = 8 this gives 40 / 16.0 =
    // 2.5; the 16.0 keeps the division from truncating.
    const double t = (i * 16 + k) / 16.0;
    in.push_back(0.35 * std::sin(t * 2.1));
    // Silence flattens the output alone; the input wave keeps moving, as it would while the
    // countdown runs. Otherwise a slow envelope between 0.2 and 1.0 scales the wave, whose size
    // stays within 0.7.
    out.push_back(silent ? 0.0 : 0.7 * std::sin(t * 0.9) * (0.6 + 0.4 * std::sin(i * 0.13)));
  }
  frame["waveIn"] = in;
  frame["waveOut"] = out;
  // The sine's absolute value keeps the left peak between 0.45 and 0.75 and the right one between
  // 0.4 and 0.7, so neither meter reaches full scale or drops to zero while sound plays.
  frame["outPeakL"] = silent ? 0.0 : 0.45 + 0.3 * std::fabs(std::sin(i * 0.2));
  frame["outPeakR"] = silent ? 0.0 : 0.4 + 0.3 * std::fabs(std::cos(i * 0.17));
  // Both timings swing in step, 15 to 23 ms for the frame and 12 to 18 ms for the busy part. Their
  // difference is 4 + sin(i * 0.3), at least 3 ms, so the busy time never exceeds the frame time.
  frame["frameMs"] = 19.0 + 4 * std::sin(i * 0.3);
  frame["busyMs"] = 15.0 + 3 * std::sin(i * 0.3);
  return frame;
}

class PageSessionTest : public PageTest {
 protected:
  // Sends frames `from` to `from + count - 1`, each followed by its input levels as a separate
  // state push. The lookups on the const `f` don't create missing keys, so the fixture's frame
  // must hold both model input peaks.
  void frames(int from, int count, bool silent = false) {
    for (int i = from; i < from + count; ++i) {
      const json f = frameAt(i, silent);
      host().event("frame", f);
      host().push({{"inputLevels", {{"peakL", f["modelInPeakL"]}, {"peakR", f["modelInPeakR"]}}}});
    }
    // One wait for the whole batch: checks and snapshots after this call see the page with every
    // frame applied.
    host().settle();
  }
  // A missing message is a non-fatal failure and gives an empty object. Looking up a field in that
  // object reads null, so a caller's comparison fails as well, but the session goes on to its
  // later steps.
  json expectMessage(const std::string& type, size_t from) {
    auto m = awaitMessage(type, from);
    EXPECT_TRUE(m.has_value()) << "no " << type;
    return m.value_or(json::object());
  }
};

// A player's evening, step by step; the test answers as the native side would.
TEST_F(PageSessionTest, AFullSessionRunsWithoutAScriptError) {
  // The countdown is set but not started and nothing plays, so the first click on the play button
  // has to ask for `true`.
  pushFixture({{"isPlaying", false}, {"silenceCountdown", 10}, {"silenceCountdownStarted", false}});

  // Play: the countdown runs, then the output comes in.
  size_t at = host().mark();
  // The mark is taken before the click, here and in the steps below, so a message of the same type
  // from an earlier step can't satisfy the wait.
  click("#play");
  EXPECT_EQ(expectMessage("togglePlay", at)["value"], true);
  push({{"isPlaying", true}, {"silenceCountdownStarted", true}});
  // Ten silent frames for each second: s = 10 sends frames 0 to 9 and s = 1 sends 90 to 99. The
  // audible frames that follow start at 100, so the curve doesn't jump.
  for (int s = 10; s >= 1; --s) {
    push({{"silenceCountdown", s}});
    frames(10 * (10 - s), 10, true);
  }
  // A null countdown ends the silence display, which is checked below. The parameters go out as
  // the fixture's whole object with one entry changed, so the others keep their values.
  push({{"silenceCountdown", nullptr}, {"params", mergedState(fixture()["params"], {{"58", 0}})}});
  frames(100, 50);
  EXPECT_FALSE(visible("#silence"));

  // A text prompt: the encoder works, then new tokens.
  at = host().mark();
  setValue("#prompt-text", "dusty breakbeat");
  press("#prompt-text", GDK_KEY_Return);
  EXPECT_EQ(expectMessage("textPrompt", at)["value"], "dusty breakbeat");
  push({{"encoderStatus", 1}, {"currentPrompt", {{"kind", "text"}, {"name", "dusty breakbeat"}}}});
  // Has to be read before the next push, which moves the encoder on to status 2.
  EXPECT_EQ(text("#encoder-status"), "Encoding…");
  push({{"encoderStatus", 2}, {"quarnTokens", {91, 4, 400, 33, 2, 800, 17, 5, -1, -1, -1, -1}}});
  frames(150, 10);

  // A preset: preview it (playing stops for the preview), then take it.
  at = host().mark();
  click(".preset[data-id=\"brush-kit\"] .preset-preview");
  EXPECT_EQ(expectMessage("playPreview", at)["id"], "brush-kit");
  // Without this answer the page wouldn't know that the preview runs. With it, the second click on
  // the same button has to post "stopPreview" instead of another "playPreview". The old mark still
  // serves, because the awaited type is a different one.
  push({{"isPlaying", false}, {"previewingPreset", "brush-kit"}});
  click(".preset[data-id=\"brush-kit\"] .preset-preview");
  expectMessage("stopPreview", at);
  push({{"previewingPreset", nullptr}});
  click(".preset[data-id=\"brush-kit\"] .preset-select");
  EXPECT_EQ(expectMessage("selectPreset", at)["id"], "brush-kit");
  push({{"currentPrompt", {{"kind", "preset"}, {"name", "Brush kit"}, {"id", "brush-kit"}, {"roles", {"drums"}}}},
        {"roles", {"drums"}}});

  // Save it as the player's own, then rename and reorder it.
  at = host().mark();
  setValue("#preset-save-title", "Brushes, late");
  click("#preset-save");
  EXPECT_EQ(expectMessage("savePreset", at)["title"], "Brushes, late");
  json presets = fixture()["promptPresets"];
  // `presets` is a copy, so the fixture itself stays as it was. Index 2 is the group that takes
  // the player's own preset; a group inserted ahead of it in the fixture would shift that index.
  presets[2]["presets"].push_back({{"id", "d00d0000-0000-4000-8000-000000000001"},
                                   {"title", "Brushes, late"},
                                   {"hasPreview", false},
                                   {"roles", {"drums"}}});
  // The list goes first, so the row that "presetSaved" names by its id is already there when the
  // event arrives.
  push({{"promptPresets", presets}});
  event("presetSaved", "d00d0000-0000-4000-8000-000000000001");
  const std::string mine = ".preset[data-id=\"d00d0000-0000-4000-8000-000000000001\"]";
  click(mine + " .preset-rename");
  setValue(".preset-rename-input", "Brushes");
  press(".preset-rename-input", GDK_KEY_Return);
  EXPECT_EQ(expectMessage("renamePreset", at)["title"], "Brushes");
  press(mine + " .preset-handle", GDK_KEY_Up);
  const json order = expectMessage("reorderPresets", at)["ids"];
  // The count includes the preset added above, so it has to follow when the fixture's presets in
  // that group change.
  EXPECT_EQ(order.size(), 4u);

  // Calibrate with the sweep: progress, log, result.
  at = host().mark();
  choose("#cal-mode", "sweep");
  click("#cal-start");
  EXPECT_EQ(expectMessage("startCalibration", at)["mode"], "sweep");
  // Clears the result and progress of any earlier run in the same push that starts the new one, so
  // the page never shows an old verdict beside a running calibration.
  push({{"calibrationResult", nullptr}, {"calibrationProgress", nullptr}, {"isCalibrating", true}});
  const char* steps[] = {
      "[1/5 Init] startCalibration received (mode=sweep, warmstart=1000ms, fullModel=NO, minSharpness=2.0)",
      "[2/5 Warmstart] Starting pipeline warmstart (1000 ms, fullModel=NO)...",
      "[3/5 Snapshot] Taking 10 pipeline latency snapshots (500 ms)...",
      "[4/5 Calibration] Invoking CalibrationEngine::start()..."};
  double progress = 0.02;
  // Each log line comes with its own progress push, at 0.02, 0.22, 0.42 and 0.62.
  for (const char* line : steps) {
    event("calibrationLog", {{"timestamp", 1765970000000}, {"level", "info"}, {"message", line}});
    push({{"calibrationProgress",
           {{"progress", progress}, {"status", "Stabilizing audio pipeline buffers (1.0 s)..."}}}});
    progress += 0.2;
  }
  event("calibrationLog", {{"timestamp", 1765970002500},
                           {"level", "success"},
                           {"message",
                            "[5/5 SUCCESS] RTL=23.40 ms (0.59 frames), PeakRatio=14.2, EnergyRatio=61.0, Sharpness=3.4 "
                            "-> Golden Offset=2.35 frames"}});
  // The end of the run, its result and the new offset arrive in one push. Parameter "51" takes the
  // 2.35 frames that the success line reports, and the second sample result has to be one that the
  // page calls "Trustworthy".
  push({{"isCalibrating", false},
        {"calibrationResult", readFixture("samples.json")["state"]["calibrationResult"][1]},
        {"params", mergedState(fixture()["params"], {{"51", 2.35}})}});
  event("timelineReset");
  EXPECT_EQ(text("#cal-verdict"), "Trustworthy");

  // Devices: another output, the saved offset comes back.
  at = host().mark();
  choose("#output-device", "58");
  // The select's option is the text "58", but the message must carry the number: a JSON string
  // "58" would not compare equal to 58.
  EXPECT_EQ(expectMessage("setOutputDevice", at)["id"], 58);
  event("ioOffsetRecalled", 2.35);

  // Play again, then save the take.
  at = host().mark();
  // Playing has been off since the preview's push, so the space key has to ask for `true`, just as
  // the button did at the start.
  press("body", GDK_KEY_space);
  EXPECT_EQ(expectMessage("togglePlay", at)["value"], true);
  push({{"isPlaying", true}});
  frames(200, 60);
  event("midiEvent", {{"type", "cc"}, {"channel", 1}, {"number", 74}, {"value", 90}});
  push({{"exportSeconds", 312}});
  click("#save-audio");
  expectMessage("saveAudio", at);
  click("#save-tokens");
  expectMessage("saveTokens", at);

  // Download another model, with progress, then switch to it.
  click("#models-browse");
  // No answer with a model list is played here, so the row clicked next has to come from the state
  // pushed at the start of the test.
  expectMessage("listRemoteModels", at);
  click(".remote-row[data-name=\"zentra3_keys\"] .remote-download");
  expectMessage("downloadModel", at);
  // Values below 1 read as a running download; exactly 1.0 switches both the status and the text
  // to the finished form.
  for (double p : {0.0, 0.505, 0.75, 1.0})
    push({{"downloadProgress",
           {{"status", p < 1 ? "downloading" : "success"},
            {"percent", p},
            {"text", p < 1 ? "model.mlxfn · 1.5 MB" : "Download Complete!"},
            {"modelName", "zentra3_keys"}}}});
  // The model's row, with its load button, needs the name in the local list, so this push must
  // come before the click.
  push({{"localModels", {"zentra3_base", "zentra3_drums_lite", "zentra3_keys"}}});
  click(".model-row[data-name=\"zentra3_keys\"] .model-load");
  EXPECT_EQ(expectMessage("selectModel", at)["name"], "zentra3_keys");
  push({{"isLoading", true}, {"isPlaying", false}});
  event("timelineReset");
  push({{"isLoading", false}, {"settings", mergedState(fixture()["settings"], {{"modelName", "zentra3_keys"}})}});

  // The developer drawer from the menu, then stop.
  event("toggleDevDrawer");
  frames(260, 20);
  at = host().mark();
  click("#play");
  expectMessage("togglePlay", at);
  push({{"isPlaying", false}});

  // Read once at the end, this covers the log of the whole session, page load included.
  EXPECT_TRUE(host().scriptErrors().empty());
  expectNoScriptErrors();
}

// Each panel, and the whole window in a few situations, as PNG files.
TEST_F(PageSessionTest, SnapshotsOfEveryPanel) {
  const std::string dir = snapshotDir();
  // A failed ASSERT returns from this lambda alone: the test is marked as failed, yet the
  // remaining pictures are still taken. It also guards `file_size`, which throws when there is no
  // file. The size limit catches a picture that was written but is practically empty.
  auto save = [&](const std::string& name, std::optional<std::vector<double>> rect = std::nullopt) {
    const std::string path = dir + "/" + name + ".png";
    ASSERT_TRUE(host().snapshot(path, rect)) << path;
    EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
  };
  // A rich, fixed state: playing, a preset, a finished calibration.
  const json samples = readFixture("samples.json");
  pushFixture({{"isPlaying", true},
               {"silenceCountdown", nullptr},
               {"currentPrompt",
                {{"kind", "preset"},
                 {"name", "Late night"},
                 {"id", "0b6f8a1e-2c1d-4f7e-9a51-3f4b1c2d9e10"},
                 {"roles", {"bass", "other"}}}},
               {"previewingPreset", nullptr},
               {"calibrationResult", samples["state"]["calibrationResult"][1]},
               {"calibrationProgress", {{"progress", 1.0}, {"status", "Done"}}},
               {"update", samples["state"]["update"][1]},
               {"downloadProgress", samples["state"]["downloadProgress"][0]}});
  const char* log[][2] = {
      {"info", "[1/5 Init] startCalibration received (mode=sweep, warmstart=1000ms, fullModel=NO, minSharpness=2.0)"},
      {"info", "[2/5 Warmstart] Starting pipeline warmstart (1000 ms, fullModel=NO)..."},
      {"warn", "[AudioEngine] Output engine is already running."},
      {"info", "[4/5 Calibration] Invoking CalibrationEngine::start()..."},
      {"success",
       "[5/5 SUCCESS] RTL=23.40 ms (0.59 frames), PeakRatio=14.2, EnergyRatio=61.0, Sharpness=3.4 -> Golden "
       "Offset=2.35 frames"}};
  // The same fixed timestamp on each line keeps the log panel's text equal from run to run.
  for (const auto& l : log)
    host().event("calibrationLog", {{"timestamp", 1765970000123}, {"level", l[0]}, {"message", l[1]}});
  frames(0, 100);
  event("midiEvent", {{"type", "note"}, {"channel", 3}, {"number", 60}, {"value", 100}});
  // Takes the focus away, so no focus ring or caret ends up in the pictures.
  js("document.activeElement && document.activeElement.blur(); return 0;");
  save("window");

  // Panels: each scrolled into view and cut out.
  const json ids = js("return Array.from(document.querySelectorAll('section.panel')).map((p) => p.id);");
  for (const json& id : ids) {
    // Waits two animation frames after scrolling so that layout and drawing have caught up before
    // the panel is measured. The snapshot covers the viewport only, so the height is cut at its
    // lower edge: a panel 900 high with its top at 60 in a viewport 750 high gives min(900, 690) =
    // 690.
    const json rect = js("const p = document.getElementById(" + jsString(id.get<std::string>()) +
                         "); p.scrollIntoView({block: 'start'});"
                         "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                         "const b = p.getBoundingClientRect();"
                         "return [b.left, b.top, b.width, Math.min(b.height, window.innerHeight - b.top)];");
    save(id.get<std::string>(), rect.get<std::vector<double>>());
  }
  // Scrolling a panel into view never moves the window's layout.
  EXPECT_EQ(js("return [document.scrollingElement.scrollTop, document.querySelector('#app').scrollTop];"),
            json({0, 0}));
  save("topbar", js("const b = document.querySelector('#topbar').getBoundingClientRect(); return [b.left, b.top, "
                    "b.width, b.height];")
                     .get<std::vector<double>>());

  // Situations: errors, the developer drawer, the first start, the smallest window.
  pushFixture(
      {{"errors", {{"audioDevice", "Couldn't start audio: the device is busy"}}}, {"error", "Demo 4 not found"}});
  event("error",
        {{"kind", "preset"},
         {"message", "Couldn't save the preset to /home/player/Documents/Verdel/quillon-v3/tamboril_presets"}});
  save("window-errors");
  pushFixture({{"errors", json::object()}, {"error", ""}, {"update", nullptr}});
  // Emptying the error state is one half of the clean-up; banners that still offer a dismiss
  // button, such as one raised by the "error" event, are closed by clicking it.
  js("for (const b of document.querySelectorAll('#error-banners .dismiss')) b.click(); return 0;");
  event("toggleDevDrawer");
  frames(100, 40);
  save("window-developer-drawer");
  // The event toggles, so the drawer opened above needs this second one, or it would stay in the
  // pictures that follow.
  event("toggleDevDrawer");
  pushFixture({{"resourcesMissing", true},
               {"resourcesProgress",
                {{"status", "downloading"},
                 {"percent", 0.3},
                 {"text", "Step 1 of 2: Installing resources\ntokenizer.model · 1.5 MB"}}}});
  save("window-first-start");
  pushFixture({{"resourcesMissing", true},
               {"resourcesProgress",
                {{"status", "error"},
                 {"percent", 0.5},
                 {"text", "Model download failed: git-lfs is missing."},
                 {"command", "sudo apt-get install git-lfs"}}}});
  save("window-first-start-error");
  pushFixture({{"resourcesMissing", false},
               {"resourcesProgress", nullptr},
               {"isPlaying", false},
               {"silenceCountdown", 10},
               {"capabilities",
                {{"hasCfg", false},
                 {"hasDadAlpha", false},
                 {"roleConditioning", false},
                 {"supportsTokenOutput", false},
                 {"tokenLoopbackActive", false},
                 {"logitGuidance", false}}}});
  save("window-plain-model");
  // From here on the page is measured at this size, the gap below included.
  host().resize(978, 605);
  pushFixture();
  save("window-smallest");

  // The root colour is the window's: a gap between the columns.
  const json gap =
      js("const c = document.querySelector('#col-shape').getBoundingClientRect(); return [Math.round(c.left - 5), "
         "Math.round(c.top + 200)];");
  // The point lies 5 pixels left of the column and 200 below its top, rounded in the page because
  // `pixel` takes whole numbers: a left edge at 330.4 gives x = 325.
  const auto colour = host().pixel(gap[0].get<int>(), gap[1].get<int>());
  ASSERT_TRUE(colour);
  // An exact match, so a change of the page's root colour has to be made here too.
  EXPECT_EQ(*colour, (std::array<int, 3>{32, 33, 36}));
  expectNoScriptErrors();
}

}  // namespace
}  // namespace tamboril::uitest
