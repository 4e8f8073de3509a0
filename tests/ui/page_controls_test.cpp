// The page's controls and displays, each against what a person does and
// sees: parameter controls from "paramSpecs", capabilities, the wave and the
// meters, the space bar, calibration, prompts, presets, banners, onboarding,
// page preferences, labels and the theme.

#include <gdk/gdkkeysyms.h>

#include <cmath>

#include "ui/page_test_support.h"

namespace tamboril::uitest {
namespace {

using nlohmann::json;

// Starts each test from a page that already shows the fixture's state, so a test pushes only what
// differs from it. The helpers read the page through scripts and hand back what the DOM holds,
// which for values and attributes is text.
class PageControlsTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // asked about here; going on would push to a page that may never have loaded.
    if (HasFatalFailure() || IsSkipped()) return;
    pushFixture();
  }

  std::string attr(const std::string& selector, const std::string& name) {
    // A missing element, a missing attribute and an empty one all give "", so a test that must
    // tell them apart has to call exists() first. jsString turns the selector into a script
    // literal, which matters for selectors that contain quotes, such as [data-id="..."].
    const json v = js("const e = document.querySelector(" + jsString(selector) + "); return e ? e.getAttribute(" +
                      jsString(name) + ") : null;");
    return v.is_string() ? v.get<std::string>() : "";
  }
  json value(const std::string& selector) {
    // Has no guard for a missing element, unlike attr(): the script would read a property of null.
    // The result is the control's text, so callers compare with "2.20" and not with 2.2.
    return js("return document.querySelector(" + jsString(selector) + ").value;");
  }
  // The "param" messages posted since `from`, as [index, value] pairs.
  std::vector<std::pair<int, double>> params(size_t from) {
    std::vector<std::pair<int, double>> out;
    // Keeps the order in which the messages were posted, so that a test can check both how many
    // were sent and which came first.
    for (const json& m : host().messagesOfType("param", from)) out.emplace_back(m["index"], m["value"]);
    return out;
  }
};

// --- Parameters ---------------------------------------------------------

TEST_F(PageControlsTest, SlidersTakeTheirRangesFromParamSpecs) {
  for (auto it = fixture()["paramSpecs"].begin(); it != fixture()["paramSpecs"].end(); ++it) {
    const std::string addr = it.key();
    // 73, 74 and 75 are the mirror's amount, coarse and fine.
    const std::string sel = addr == "73"   ? "#mirror-amount"
                            : addr == "74" ? "#mirror-coarse"
                            : addr == "75" ? "#mirror-fine"
                                           : "#param-" + addr;
    SCOPED_TRACE(sel);
    // Fatal on purpose: attr() would give "" for a missing control, and std::stod throws on an
    // empty string.
    ASSERT_TRUE(exists(sel));
    // Compared as numbers, because the attribute's text may write the same number in another form
    // than the JSON does.
    EXPECT_EQ(std::stod(attr(sel, "min")), (*it)["min"].get<double>());
    EXPECT_EQ(std::stod(attr(sel, "max")), (*it)["max"].get<double>());
    EXPECT_EQ(std::stod(attr(sel, "step")), (*it)["step"].get<double>());
  }
  // New specs reshape the controls.
  pushFixture({{"paramSpecs", {{"0", {{"min", 0.5}, {"max", 2}, {"step", 0.05}, {"default", 1}}}}}});
  // The slider and its number field are separate elements, so the new range is checked on both.
  EXPECT_EQ(attr("#param-0", "max"), "2");
  EXPECT_EQ(attr("#param-0", "step"), "0.05");
  EXPECT_EQ(attr("#param-0-value", "min"), "0.5");
}

TEST_F(PageControlsTest, TypedValuesAreClampedAndSnappedBeforeTheyAreSent) {
  struct Case {
    const char* field;
    const char* typed;
    int index;
    double sent;  // NaN: nothing is sent
  };
  // Input out of range comes back at a bound (5 becomes 3, 2000 becomes 1024, -1 becomes 0), and
  // input within it goes to a near step (1.234 becomes 1.23, 7.3 becomes 7.5). An empty field must
  // send nothing, not 0.
  const Case cases[] = {
      {"#param-0-value", "5", 0, 3},        {"#param-0-value", "-1", 0, 0},
      {"#param-0-value", "1.234", 0, 1.23}, {"#param-1-value", "0.4", 1, 1},
      {"#param-1-value", "2000", 1, 1024},  {"#param-51-value", "2.34", 51, 2.35},
      {"#param-56-value", "0.7", 56, 0.8},  {"#param-67-value", "7.3", 67, 7.5},
      {"#param-62-value", "13", 62, 12},    {"#param-3-value", "", 3, std::nan("")},
      {"#param-59", "1500", 59, 1023},      {"#param-61", "-3", 61, 0},
      {"#param-72", "0.01", 72, 0.1},       {"#volume-value", "1.5", 63, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.typed);
    // Marked anew for each case, so params(from) holds only what this entry caused.
    const size_t from = host().mark();
    setValue(c.field, c.typed);
    // NaN compares unequal to everything, itself included, so the case is picked out with isnan.
    // There is no message to await here: settle() gives the page time to post one wrongly before
    // the list is read.
    if (std::isnan(c.sent)) {
      host().settle();
      EXPECT_TRUE(params(from).empty());
      EXPECT_NE(value(c.field), "");  // the value in force is shown again
      continue;
    }
    ASSERT_TRUE(awaitMessage("param", from));
    const auto sent = params(from);
    // One entry must give one message, not one for the raw text and another for the corrected
    // value. The check is fatal because sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, c.index);
    // Steps such as 0.01 or 0.05 have no exact binary form, so a snapped value may differ from the
    // literal in its last bits.
    EXPECT_NEAR(sent[0].second, c.sent, 1e-9);
  }
  // Under new specs the same field follows them.
  pushFixture({{"paramSpecs", {{"0", {{"min", 0.5}, {"max", 2}, {"step", 0.05}, {"default", 1}}}}}});
  // With a range of 0.5 to 2 and a step of 0.05, 3 is clamped to 2 and 0 to 0.5. 0.77 lies 5.4
  // steps above the minimum, which rounds to 5 steps, or 0.75.
  for (const auto& [typed, sent] : std::vector<std::pair<std::string, double>>{{"3", 2}, {"0.77", 0.75}, {"0", 0.5}}) {
    const size_t from = host().mark();
    setValue("#param-0-value", typed);
    ASSERT_TRUE(awaitMessage("param", from));
    EXPECT_NEAR(params(from).at(0).second, sent, 1e-9) << typed;
  }
}

TEST_F(PageControlsTest, ControlsShowThePushedValues) {
  pushFixture({{"params", {{"0", 2.2}, {"51", 3.25}, {"61", 513}, {"58", 1}, {"72", 2.5}}}});
  EXPECT_EQ(value("#param-0"), "2.2");
  // The number field pads to a fixed count of decimals where the slider keeps the plain number:
  // 2.2 reads "2.20" here, and 3.25 reads "3.250" in the next field.
  EXPECT_EQ(value("#param-0-value"), "2.20");
  EXPECT_EQ(value("#param-51-value"), "3.250");
  // A frame counts as 40 ms, so 3.25 frames read as 130 ms.
  EXPECT_EQ(text("#param-51-ms"), "= 130 ms");
  EXPECT_EQ(value("#param-61"), "513");
  EXPECT_EQ(value("#param-72"), "2.5");
  EXPECT_EQ(attr("#param-58", "aria-pressed"), "true");
  // Guided mirror: the amount is the mean of coarse and fine, mapped to 0..1.
  pushFixture({{"mirrorGuided", true}, {"params", {{"74", 0.2}, {"75", 0.6}}}});
  // The mean of 0.2 and 0.6 is 0.4, and (0.4 + 1) / 2 gives 0.70.
  EXPECT_EQ(value("#mirror-amount-value"), "0.70");
  // Classic: the live-input weight; coarse and fine keep what was last set.
  pushFixture({{"mirrorGuided", false}, {"params", {{"73", 0.35}, {"74", 0}, {"75", 0}}}});
  EXPECT_EQ(value("#mirror-amount-value"), "0.35");
  // The zeros just pushed for 74 and 75 are not shown. The 0.20 and 0.60 come from the guided push
  // above, so these two checks depend on that push having come first.
  EXPECT_EQ(value("#mirror-coarse-value"), "0.20");
  EXPECT_EQ(value("#mirror-fine-value"), "0.60");
  EXPECT_TRUE(visible("#mirror-classic-hint"));
}

TEST_F(PageControlsTest, CapabilitiesShowAndHideTheirControls) {
  // capability -> controls it brings (their rows), for a model that has only it
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"hasCfg", {"#param-3", "#param-49"}},
      {"hasDadAlpha", {"#param-56"}},
      {"roleConditioning", {"#roles-controls"}},
      {"logitGuidance", {"#mirror-coarse", "#mirror-fine", "#mirror-link", "#param-76"}},
  };
  // Built from the fixture's own keys, so a capability added there starts as false here without a
  // change to this test.
  json none = json::object();
  for (auto it = fixture()["capabilities"].begin(); it != fixture()["capabilities"].end(); ++it) none[it.key()] = false;
  pushFixture({{"capabilities", none}});
  // With nothing switched on, each control of the table must be hidden; this gives the later
  // "visible" checks their meaning, since a control that is shown regardless would pass those.
  for (const auto& [cap, selectors] : table)
    for (const std::string& sel : selectors) EXPECT_FALSE(visible(sel)) << sel << " shown without " << cap;
  EXPECT_FALSE(visible("#param-50"));
  EXPECT_TRUE(visible("#cap-note-guidance"));
  EXPECT_TRUE(visible("#cap-note-roles"));
  for (const auto& [cap, selectors] : table) {
    // A fresh copy each round, so that exactly one capability is on. Controls that need two of
    // them, #param-50 and #param-78, can't be in the table and are checked on their own further
    // down.
    json caps = none;
    caps[cap] = true;
    pushFixture({{"capabilities", caps}});
    for (const std::string& sel : selectors) EXPECT_TRUE(visible(sel)) << sel << " hidden with " << cap;
  }
  // Obeying roles is a guided-mirror matter for a model with roles.
  pushFixture({{"capabilities", mergedState(none, {{"roleConditioning", true}, {"logitGuidance", true}})}});
  EXPECT_TRUE(visible("#param-78"));
  pushFixture({{"capabilities", mergedState(none, {{"logitGuidance", true}})}});
  EXPECT_FALSE(visible("#param-78"));
  // Role guidance needs both.
  pushFixture({{"capabilities", mergedState(none, {{"hasCfg", true}})}});
  // One half of the pair alone must leave the control hidden; the push after it adds the other
  // half and nothing else.
  EXPECT_FALSE(visible("#param-50"));
  pushFixture({{"capabilities", mergedState(none, {{"hasCfg", true}, {"roleConditioning", true}})}});
  EXPECT_TRUE(visible("#param-50"));
  // Token loopback replaces the audio loopback gains.
  EXPECT_TRUE(enabled("#param-53"));
  EXPECT_FALSE(visible("#token-loopback"));
  pushFixture({{"capabilities", mergedState(none, {{"tokenLoopbackActive", true}})}});
  // The audio gain stays on the page but is disabled, while the token control is shown or hidden
  // as a whole, hence enabled() for one and visible() for the other.
  EXPECT_FALSE(enabled("#param-53"));
  EXPECT_TRUE(visible("#token-loopback"));
  // Token loopback can be switched on only by a model with token output.
  open("#engine-settings");
  EXPECT_FALSE(enabled("#set-loopback-tokens"));
  pushFixture({{"capabilities", mergedState(none, {{"supportsTokenOutput", true}})}});
  EXPECT_TRUE(enabled("#set-loopback-tokens"));
  expectNoScriptErrors();
}

// --- Wave and meters ----------------------------------------------------

TEST_F(PageControlsTest, FramesDrawTheWaveAndMoveTheOutputMeters) {
  // Pixels of the wave's colour on the canvas.
  auto traced = [&] {
    // getImageData gives four bytes a pixel in the order red, green, blue, alpha, so d[i + 2] is
    // blue and d[i + 3] the opacity. The two thresholds leave out pixels that are dark or nearly
    // transparent, such as an empty canvas.
    return js("const c = document.querySelector('#wave'); const d = c.getContext('2d').getImageData(0, 0, c.width, "
              "c.height).data;"
              "let n = 0; for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i + 3] > 100) n++; return n;")
        .get<int>();
  };
  EXPECT_EQ(traced(), 0);
  json frame = readFixture("samples.json")["frame"];
  frame["waveOut"] = json::array();
  // Samples that swing between -0.8 and 0.8 draw long strokes up and down, which leave far more
  // coloured pixels than a flat line.
  for (int i = 0; i < 16; ++i) frame["waveOut"].push_back(i % 2 ? 0.8 : -0.8);
  frame["outPeakL"] = 0.5;
  frame["outPeakR"] = 1.0;
  for (int i = 0; i < 20; ++i) host().event("frame", frame);
  host().settle();
  EXPECT_GT(traced(), 100);
  EXPECT_EQ(attr("#meter-out-l", "aria-valuenow"), "0.500");
  EXPECT_EQ(attr("#meter-out-r", "aria-valuenow"), "1.000");
  // A peak of 1.0 is full scale and marks the meter as clipped; the left one is at 0.5.
  EXPECT_TRUE(js("return document.querySelector('#meter-out-r').classList.contains('clip');") == true);
  event("timelineReset");
  // The reset has to wipe the canvas and also bring the meters back to rest, with no further frame
  // to do it.
  EXPECT_EQ(traced(), 0);
  EXPECT_EQ(attr("#meter-out-l", "aria-valuenow"), "0.000");
  // The input meters follow "inputLevels", and rest when it is null.
  push({{"inputLevels", {{"peakL", 0.25}, {"peakR", 0.125}}}});
  EXPECT_EQ(attr("#meter-in-l", "aria-valuenow"), "0.250");
  EXPECT_EQ(attr("#meter-in-r", "aria-valuenow"), "0.125");
  push({{"inputLevels", nullptr}});
  EXPECT_EQ(attr("#meter-in-l", "aria-valuenow"), "0.000");
}

TEST_F(PageControlsTest, NothingMovesWhileMetersAndStatusChange) {
  const std::string rects =
      "const out = {};"
      "for (const e of document.querySelectorAll('#topbar > *, .meter, #wave, #play, #volume, #midi, .panel, .column, "
      "#banners')) {"
      "  const r = e.getBoundingClientRect(); out[(e.id || e.className) + out.length] = [r.x, r.y, r.width, "
      "r.height].join(',');"
      "}"
      "return Object.keys(out).map((k) => k + '=' + out[k]).join(';');";
  // Taken before the first change, as the layout that the last check must find again.
  const json before = js(rects);
  json frame = readFixture("samples.json")["frame"];
  // The remainders by 7, 5, 3, 2 and 4 make the displays change out of step with each other, so
  // that many combinations occur within 40 rounds instead of a few fixed ones.
  for (int i = 0; i < 40; ++i) {
    // Runs from 0 to 1. The right peak, 1.2 less this level, runs from 1.2 down to 0.2 and so
    // passes in and out of clipping as well.
    const double level = (i % 7) / 6.0;
    frame["outPeakL"] = level;
    frame["outPeakR"] = 1.2 - level;
    host().event("frame", frame);
    // The null entries hide a display and the numbers bring it back. The countdown runs from 10 to
    // 1, so its text also changes between two digits and one.
    host().push({{"inputLevels", i % 5 == 0 ? json(nullptr) : json({{"peakL", level}, {"peakR", level / 2}})},
                 {"silenceCountdown", i % 3 == 0 ? json(nullptr) : json(10 - i % 10)},
                 {"silenceCountdownStarted", i % 2 == 0},
                 {"isLoading", i % 4 == 0}});
    host().event("midiEvent",
                 {{"type", i % 2 ? "cc" : "note"}, {"channel", i % 16}, {"number", i * 3}, {"value", 127}});
    if (i % 10 == 0) host().event("timelineReset");
  }
  host().settle();
  // Positions and sizes are compared as one text, so a shift of a fraction of a pixel counts as a
  // change too.
  EXPECT_EQ(js(rects), before);
}

// A running animation repaints the page at the display's rate whether or
// not its element is visible (a few cores without a GPU): one runs only
// while what it moves is shown.
TEST_F(PageControlsTest, AnimationsRunOnlyWhileShown) {
  // getAnimations() covers CSS animations and transitions alike. Each running one is returned as
  // its element's id or class and its name, so a failure message says which one is still going.
  const std::string running =
      "return document.getAnimations().filter((a) => a.playState === 'running').map((a) => {"
      "  const t = a.effect && a.effect.target;"
      "  return (t ? t.id || t.className : '?') + ' ' + (a.animationName || a.transitionProperty || '');"
      "});";
  // Waits instead of checking once, because a transition set off by the push may still have some
  // time to run. An endless animation never leaves the list, so it ends as a failed wait.
  const auto settlesToNone = [&] { return host().waitUntil([&] { return js(running) == json::array(); }); };
  push({{"isLoading", false}});
  EXPECT_TRUE(settlesToNone()) << js(running);
  push({{"isLoading", true}});
  EXPECT_TRUE(visible("#status-loading .spinner"));
  // Checked without a wait, and needed: if nothing ever animated, the two checks for an empty list
  // would pass without proving anything.
  EXPECT_NE(js(running), json::array()) << "the spinner turns while the model loads";
  push({{"isLoading", false}});
  EXPECT_TRUE(settlesToNone()) << js(running);
}

// --- Keyboard -----------------------------------------------------------

TEST_F(PageControlsTest, SpaceTogglesPlayExceptWhileTyping) {
  struct Case {
    const char* focus;  // "body": nothing focused
    bool toggles;
  };
  // A button and a slider let the space bar through to play. Fields that take text, and the select
  // boxes, keep it for themselves.
  const Case cases[] = {{"body", true},
                        {"#demo-1", true},
                        {"#param-0", true},
                        {"#prompt-text", false},
                        {"#preset-save-title", false},
                        {"#param-0-value", false},
                        {"#cal-mode", false},
                        {"#input-device", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.focus);
    // Pushed again in each round so that a toggle from the case before can't leave the page in the
    // playing state, where the expected value would be false. The prompt is cleared for the same
    // reason, as one case types a space into it.
    pushFixture();
    setValue("#prompt-text", "");
    const size_t from = host().mark();
    press(c.focus, GDK_KEY_space);
    // press() returns once the page saw the key-up; what that key-up's
    // default action would post (a focused button's click) comes after it,
    // and before the answer to one more script.
    js("return 0;");
    const auto toggles = host().messagesOfType("togglePlay", from);
    EXPECT_EQ(toggles.size(), c.toggles ? 1u : 0u);
    if (c.toggles && !toggles.empty()) {
      // The message carries the state that is wanted, not a bare request to flip: true from a
      // stopped page, and false in the last check of this test.
      EXPECT_EQ(toggles[0]["value"], true);
    }
    // A focused button is not pressed by the space bar.
    EXPECT_TRUE(host().messagesOfType("startDemo", from).empty());
  }
  // Typed spaces land in the text.
  setValue("#prompt-text", "dub");
  press("#prompt-text", GDK_KEY_space);
  // The case loop showed only that no message goes out; this shows that the key still does its
  // normal work in the field.
  EXPECT_EQ(value("#prompt-text"), "dub ");
  // While playing, the space bar stops.
  pushFixture({{"isPlaying", true}});
  const size_t from = host().mark();
  press("body", GDK_KEY_space);
  ASSERT_TRUE(awaitMessage("togglePlay", from));
  EXPECT_EQ(host().messagesOfType("togglePlay", from)[0]["value"], false);
}

TEST_F(PageControlsTest, EveryControlHasANameAndTakesTheFocus) {
  // The script collects each problem as text and returns the list, so that one failed run names
  // all the controls at fault. A control is named by a label, by aria-label or aria-labelledby,
  // or, for a button or summary, by its own text.
  const json unnamed =
      js("const bad = [];"
         "for (const e of document.querySelectorAll('button, input, select, textarea, summary')) {"
         "  if (e.tabIndex < 0) bad.push('not focusable: ' + (e.id || e.outerHTML.slice(0, 60)));"
         "  const labelled = (e.labels && e.labels.length) || e.getAttribute('aria-label') || "
         "e.getAttribute('aria-labelledby') ||"
         "    (e.matches('button, summary') && e.textContent.trim());"
         "  if (!labelled) bad.push('no name: ' + (e.id || e.outerHTML.slice(0, 60)));"
         "}"
         "return bad;");
  EXPECT_EQ(unnamed, json::array());
  // Tab moves through the controls in page order and shows where it is.
  press("body", GDK_KEY_Tab);
  // With nothing focused, the first Tab has to land on the first control in page order.
  EXPECT_EQ(js("return document.activeElement.id;"), "play");
  EXPECT_EQ(js("return document.activeElement.matches(':focus-visible');"), true);
  EXPECT_NE(js("return getComputedStyle(document.activeElement).outlineStyle;"), "none");
  // Toggles act on Enter.
  press("#demo-2", GDK_KEY_Return);
  // Enter works a focused button while the space bar is kept for play. No mark is needed, because
  // nothing earlier in this test starts a demo.
  EXPECT_FALSE(host().messagesOfType("startDemo").empty());
}

// --- Displays -----------------------------------------------------------

TEST_F(PageControlsTest, CurrentPromptIsShownInEachOfItsForms) {
  // Each entry pairs a pushed prompt with pieces that must all occur in the text shown, in
  // whatever order or layout. The second entry is used again after the loop, so it must stay the
  // preset one.
  const std::vector<std::pair<json, std::vector<std::string>>> table = {
      {{{"kind", "text"}, {"name", "dusty breaks"}}, {"Text", "“dusty breaks”"}},
      {{{"kind", "preset"}, {"name", "Dub bass"}, {"id", "dub-bass"}, {"roles", {"bass"}}},
       {"Preset", "Dub bass", "bass"}},
      {{{"kind", "audio"}, {"name", "loop 3"}, {"filename", "loop 3.flac"}}, {"Audio clip", "loop 3", "loop 3.flac"}},
      {{{"kind", "unsaved"}, {"name", "Late night"}}, {"Unsaved", "Late night", "save it to keep it"}},
      {nullptr, {"No prompt"}},
  };
  for (const auto& [prompt, expected] : table) {
    pushFixture({{"currentPrompt", prompt}});
    const std::string shown = text("#prompt-current");
    // Looks for each piece separately, so a change in punctuation or spacing between them doesn't
    // fail the test.
    for (const std::string& part : expected)
      EXPECT_NE(shown.find(part), std::string::npos) << shown << " lacks " << part;
  }
  // The current preset is marked in the list, and its roles are offered.
  pushFixture({{"currentPrompt", table[1].first}});
  EXPECT_EQ(attr(".preset[data-id=\"dub-bass\"] .preset-select", "aria-pressed"), "true");
  EXPECT_TRUE(visible("#role-preset"));
}

TEST_F(PageControlsTest, SilenceCountdownReadsAsArmedOrCounting) {
  // The flag chooses the wording and the number only fills it in; a countdown of null hides the
  // display.
  pushFixture({{"silenceCountdown", 10}, {"silenceCountdownStarted", false}});
  EXPECT_EQ(text("#silence"), "Silence 10 s");
  pushFixture({{"silenceCountdown", 3}, {"silenceCountdownStarted", true}});
  EXPECT_EQ(text("#silence"), "Output in 3 s");
  pushFixture({{"silenceCountdown", nullptr}});
  EXPECT_FALSE(visible("#silence"));
}

TEST_F(PageControlsTest, TokensShowMaskedLevelsAsFree) {
  // Twelve levels each, with the last nine of the first list set to -1. Those read as dots, while
  // the 0 before them is a real value and has to stay "0".
  pushFixture({{"quarnTokens", {5, 1023, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
               {"quarnModelTokens", {12, 1030, 7, 6, 6, 6, 6, 6, 6, 6, 6, 6}}});
  EXPECT_EQ(
      js("return Array.from(document.querySelectorAll('#tokens-style .token')).map((t) => t.textContent).join(' ');"),
      "5 1023 0 · · · · · · · · ·");
  // Three of the model's twelve tokens are real and nine count as masked, at the same places as
  // the dots above.
  EXPECT_EQ(js("return document.querySelectorAll('#tokens-model .token.masked').length;"), 9);
}

TEST_F(PageControlsTest, CalibrationResultReadsAsAPersonReadsIt) {
  // The verdict must match in full, while the facts need only occur somewhere in the result's
  // text.
  struct Case {
    json result;
    std::string verdict;
    std::vector<std::string> facts;
  };
  // The first two differ only in their measurements: ratios of 14.2 and 61.0 read as trustworthy,
  // 5.0 and 12.0 as close to the limits. A failure that carries measurements shows its error as it
  // is, but one without them never ran and reads "Could not start". The manual entry has ratios of
  // 0 and must still not read as a failure. At 40 ms a frame, 2.35 frames are 94 ms and 2.05 are
  // 82 ms.
  const std::vector<Case> table = {
      {{{"success", true},
        {"hardwareRtlMs", 23.4},
        {"hardwareRtlFrames", 0.586},
        {"suggestedOffsetFrames", 2.35},
        {"peakRatio", 14.2},
        {"energyRatio", 61.0},
        {"peakSharpness", 3.4},
        {"error", ""}},
       "Trustworthy",
       {"23.4 ms (0.59 frames)", "2.35 frames = 94 ms (applied)", "peak ratio 14.2", "energy ratio 61.0",
        "sharpness 3.40"}},
      {{{"success", true},
        {"hardwareRtlMs", 30.0},
        {"hardwareRtlFrames", 0.75},
        {"suggestedOffsetFrames", 2.1},
        {"peakRatio", 5.0},
        {"energyRatio", 12.0},
        {"peakSharpness", 2.1},
        {"error", ""}},
       "Usable, close to the limits",
       {"30.0 ms (0.75 frames)", "energy ratio 12.0"}},
      {{{"success", false},
        {"hardwareRtlMs", 0.0},
        {"hardwareRtlFrames", 0.0},
        {"suggestedOffsetFrames", 0.0},
        {"peakRatio", 1.1},
        {"energyRatio", 8.0},
        {"peakSharpness", 1.3},
        {"error", "Weak signal (Energy ratio 8.0 < 10.0)"}},
       "Not trustworthy",
       {"Weak signal (Energy ratio 8.0 < 10.0)"}},
      {{{"success", false}, {"error", "Microphone access is off."}},
       "Not trustworthy",
       {"Could not start: Microphone access is off."}},
      {{{"success", true},
        {"manual", true},
        {"hardwareRtlMs", 30.0},
        {"hardwareRtlFrames", 0.75},
        {"suggestedOffsetFrames", 2.05},
        {"peakRatio", 0},
        {"energyRatio", 0},
        {"peakSharpness", 0},
        {"error", ""}},
       "Set by ear",
       {"30.0 ms (0.75 frames)", "2.05 frames = 82 ms"}},
  };
  for (const Case& c : table) {
    pushFixture({{"calibrationResult", c.result}});
    // Fatal, because the texts of a result that isn't shown would only add misleading failures.
    ASSERT_TRUE(visible("#cal-result"));
    EXPECT_EQ(text("#cal-verdict"), c.verdict);
    const std::string shown = text("#cal-result");
    for (const std::string& f : c.facts) EXPECT_NE(shown.find(f), std::string::npos) << shown << " lacks " << f;
  }
  // Null takes the result away again, so a new run doesn't show the verdict of the last one.
  pushFixture({{"calibrationResult", nullptr}});
  EXPECT_FALSE(visible("#cal-result"));
}

TEST_F(PageControlsTest, CalibrationProgressLogAndModes) {
  // The minimum sharpness follows the method until the user types one.
  choose("#cal-mode", "pulse");
  // Only the method was chosen and nothing typed, so the field must take the method's own minimum:
  // 1.2 for the pulse and 2.0 for the sweep.
  EXPECT_EQ(value("#cal-min-sharpness"), "1.2");
  choose("#cal-mode", "sweep");
  EXPECT_EQ(value("#cal-min-sharpness"), "2.0");
  choose("#cal-mode", "manual");
  EXPECT_FALSE(visible("#cal-advanced"));
  choose("#cal-mode", "sweep");
  // A run: progress, log lines with their levels, and the start is locked.
  click("#cal-start");
  pushFixture({{"isCalibrating", true},
               {"calibrationProgress", {{"progress", 0.15}, {"status", "Snapshotting pipeline latency..."}}}});
  // The lock follows the state that the host pushes, and the cancel button appears with it.
  EXPECT_FALSE(enabled("#cal-start"));
  EXPECT_TRUE(visible("#cal-cancel"));
  EXPECT_FALSE(visible("#cal-manual"));
  // The host sends a fraction and the page shows whole per cent: 0.15 becomes 15.
  EXPECT_EQ(attr("#cal-progress", "aria-valuenow"), "15");
  EXPECT_EQ(text("#cal-status"), "Snapshotting pipeline latency...");
  // The last level is one that the page doesn't know. Such a line must still appear, and it takes
  // the look of an info line.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"info", "[1/5 Init] startCalibration received"},
      {"warn", "[Cancel] Calibration cancelled."},
      {"error", "[5/5 FAILED] Calibration routine failed: x"},
      {"success", "[5/5 SUCCESS] RTL=23.40 ms"},
      {"bogus", "level of another kind"}};
  for (const auto& [level, message] : lines)
    host().event("calibrationLog", {{"timestamp", 1765970000123}, {"level", level}, {"message", message}});
  host().settle();
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#cal-log li')).map((l) => l.className).join(' ');"),
            "level-info level-warn level-error level-success level-info");
  // nth-child counts from 1, so this is the error line, and the log therefore runs from oldest to
  // newest.
  EXPECT_NE(text("#cal-log li:nth-child(3)").find("[5/5 FAILED]"), std::string::npos);
  // A long run keeps the newest lines only.
  for (int i = 0; i < 320; ++i)
    host().event("calibrationLog",
                 {{"timestamp", 1765970000123 + i}, {"level", "info"}, {"message", "line " + std::to_string(i)}});
  host().settle();
  EXPECT_EQ(js("return document.querySelectorAll('#cal-log li').length;"), 300);
  EXPECT_NE(text("#cal-log li:last-child").find("line 319"), std::string::npos);
  // A new start clears the log.
  pushFixture({{"isCalibrating", false}, {"calibrationProgress", nullptr}});
  // The run is ended before the next click because the start button is disabled while one is on.
  EXPECT_FALSE(visible("#cal-progress-row"));
  click("#cal-start");
  // The click alone empties the log: nothing has been pushed since that could have done it.
  EXPECT_EQ(js("return document.querySelectorAll('#cal-log li').length;"), 0);
}

TEST_F(PageControlsTest, ErrorBannersPerKindAndTheLastErrorWhenNoKindHoldsIt) {
  // The host reports the same failure twice, in "errors" under its kind and in "error" as plain
  // text. The page compares the texts to avoid showing it twice.
  pushFixture({{"errors", {{"model", "Couldn't load x: its files are missing or incomplete."}}},
               {"error", "Couldn't load x: its files are missing or incomplete."}});
  EXPECT_TRUE(visible("#error-model"));
  EXPECT_TRUE(visible("#model-error"));
  EXPECT_FALSE(exists("#error-general"));  // the same text, already shown by its kind
  // The kind is cleared; "error" keeps the stale text, which is not shown again.
  pushFixture({{"errors", json::object()}, {"error", "Couldn't load x: its files are missing or incomplete."}});
  EXPECT_FALSE(exists("#error-model"));
  // The hard case: the kind that held this text is gone, so the page has to remember that it was
  // shown already instead of comparing with the current "errors" alone.
  EXPECT_FALSE(exists("#error-general"));
  // A message held by no kind is shown on its own, until dismissed.
  pushFixture({{"error", "Demo 4 not found"}});
  // Fatal because the dismiss button inside this banner is clicked below.
  ASSERT_TRUE(visible("#error-general"));
  EXPECT_NE(text("#error-general").find("Demo 4 not found"), std::string::npos);
  click("#error-general .dismiss");
  EXPECT_FALSE(exists("#error-general"));
  // Several kinds at once, one banner each.
  pushFixture(
      {{"errors", {{"audioDevice", "Couldn't start audio: busy"}, {"inputFile", "Couldn't open that audio file."}}}});
  // A banner's id is "error-" followed by the kind as the host spells it, so a renamed kind needs
  // a change here too.
  EXPECT_TRUE(visible("#error-audioDevice"));
  EXPECT_TRUE(visible("#error-inputFile"));
  // A failed save arrives as an event.
  event("error", {{"kind", "preset"}, {"message", "Couldn't save the preset to /x"}});
  // The event names its kind as the pushed state does, and it ends up in a banner built the same
  // way.
  EXPECT_NE(text("#error-preset").find("Couldn't save the preset to /x"), std::string::npos);
}

TEST_F(PageControlsTest, UpdateBannerShowsTheReleasesAndGoesAwayWhenSkipped) {
  // The second release has no notes. Its list is written as json::array() because empty braces
  // would make a null, which is a different input for the page.
  pushFixture({{"update",
                {{"version", "1.4.0"},
                 {"url", "https://example.org/1.4.0"},
                 {"releases",
                  {{{"version", "1.4.0"}, {"notes", {"Faster start", "Quieter fans"}}},
                   {{"version", "1.3.1"}, {"notes", json::array()}}}}}}});
  ASSERT_TRUE(visible("#update-banner"));
  EXPECT_EQ(text("#update-title"), "Tamboril 1.4.0 is available.");
  const std::string notes = text("#update-releases");
  EXPECT_NE(notes.find("Quieter fans"), std::string::npos);
  EXPECT_NE(notes.find("1.3.1"), std::string::npos);
  click("#update-later");
  // Putting the offer off applies to version 1.4.0 only. The push below has another version, and
  // the banner must come back for it.
  EXPECT_FALSE(visible("#update-banner"));
  // A newer offer shows again.
  pushFixture({{"update", {{"version", "1.5.0"}, {"url", "https://example.org/1.5.0"}, {"releases", json::array()}}}});
  EXPECT_TRUE(visible("#update-banner"));
}

// --- Presets ------------------------------------------------------------

TEST_F(PageControlsTest, PresetsPreviewRenameAndSave) {
  // A preset of the user's own, the kind that can be renamed, deleted and moved. The fixture
  // titles it "Late night".
  const std::string late = ".preset[data-id=\"0b6f8a1e-2c1d-4f7e-9a51-3f4b1c2d9e10\"]";
  // Only presets with a preview offer one; the playing one offers to stop.
  EXPECT_FALSE(exists(".preset[data-id=\"warm-keys\"] .preset-preview"));
  // Previewing is the host's state: the page marks the row that the host names, and the other rows
  // must stay unpressed.
  pushFixture({{"previewingPreset", "brush-kit"}});
  EXPECT_EQ(attr(".preset[data-id=\"brush-kit\"] .preset-preview", "aria-pressed"), "true");
  EXPECT_EQ(text(".preset[data-id=\"brush-kit\"] .preset-preview"), "■");
  EXPECT_EQ(attr(".preset[data-id=\"dub-bass\"] .preset-preview", "aria-pressed"), "false");
  // Factory presets cannot be renamed, deleted or moved.
  EXPECT_FALSE(exists(".preset[data-id=\"dub-bass\"] .preset-rename"));
  EXPECT_FALSE(exists(".preset[data-id=\"dub-bass\"] .preset-handle"));
  // Escape leaves a rename without a message; Enter sends it.
  size_t from = host().mark();
  click(late + " .preset-rename");
  // A new title is typed before Escape, so the checks show that it is thrown away and not merely
  // that nothing changed.
  setValue(".preset-rename-input", "Something else");
  press(".preset-rename-input", GDK_KEY_Escape);
  EXPECT_EQ(text(late + " .preset-select"), "Late night");
  EXPECT_TRUE(host().messagesOfType("renamePreset", from).empty());
  // Deleting asks twice, and forgets when the focus leaves.
  click(late + " .preset-delete");
  EXPECT_EQ(text(late + " .preset-delete"), "Delete?");
  // A key pressed in another field moves the focus there, which has to take back the first of the
  // two clicks. Otherwise a much later click would delete at once.
  press("#prompt-text", GDK_KEY_a);
  EXPECT_EQ(text(late + " .preset-delete"), "Delete");
  // The mark dates from before the rename, so this covers the first click and the loss of focus
  // together.
  EXPECT_TRUE(host().messagesOfType("deletePreset", from).empty());
  // Save: without a title, the current prompt's name; disabled when unsaveable.
  click("#preset-save");
  // No title was typed, so the name has to come from the fixture's current prompt. The result is
  // tested before it is dereferenced, since the wait can end without a message.
  auto saved = awaitMessage("savePreset", from);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["title"], "warm dub bass with tape echo");
  pushFixture({{"presetSaveable", false}});
  EXPECT_FALSE(enabled("#preset-save"));
  // A save that landed: a note, and the new row is marked.
  pushFixture();
  // The payload is the bare id of the saved preset, not an object, and the page finds the row to
  // mark by it.
  event("presetSaved", "c91d4e02-7a6b-4f38-b2e5-0f8c3a6d1b74");
  EXPECT_EQ(text("#preset-status"), "Saved.");
  EXPECT_TRUE(js("return "
                 "document.querySelector('.preset[data-id=\"c91d4e02-7a6b-4f38-b2e5-0f8c3a6d1b74\"]').classList."
                 "contains('just-saved');") == true);
}

TEST_F(PageControlsTest, ReorderingByKeyboardKeepsTheFocusOnTheMovedPreset) {
  // The user's three presets in the order of the fixture; the indices below refer to this order
  // throughout.
  const std::vector<std::string> ids = {"0b6f8a1e-2c1d-4f7e-9a51-3f4b1c2d9e10", "5e2a9c77-8b3d-4c21-a0f4-6d1e7b9c0a55",
                                        "c91d4e02-7a6b-4f38-b2e5-0f8c3a6d1b74"};
  const std::string handle = ".preset[data-id=\"" + ids[0] + "\"] .preset-handle";
  size_t from = host().mark();
  // The first press gives the order 1, 0, 2 and the second 1, 2, 0. The host answers neither, so
  // the second is right only if the page has already moved the row itself.
  press(handle, GDK_KEY_Down);
  press(handle, GDK_KEY_Down);
  auto sent = host().messagesOfType("reorderPresets", from);
  ASSERT_EQ(sent.size(), 2u);
  // Each message carries the complete new order and not just the move, so the last one alone is
  // enough for the host.
  EXPECT_EQ(sent[1]["ids"], json({ids[1], ids[2], ids[0]}));
  EXPECT_EQ(js("return document.activeElement.closest('.preset').dataset.id;"), ids[0]);
  // At the end it goes no further.
  from = host().mark();
  press(handle, GDK_KEY_Down);
  EXPECT_TRUE(host().messagesOfType("reorderPresets", from).empty());
  // The native list comes back in the new order: the focus stays.
  json presets = fixture()["promptPresets"];
  // The third group holds the user's presets. The list is a copy, so reordering it leaves the
  // fixture as it was for later pushes.
  auto& user = presets[2]["presets"];
  user = json::array({user[1], user[2], user[0]});
  push({{"promptPresets", presets}});
  // The new list may rebuild the rows, and the focus would be lost with the old handle. It must
  // return to the same preset, and to its handle, as the next line checks.
  EXPECT_EQ(js("return document.activeElement.closest('.preset').dataset.id;"), ids[0]);
  EXPECT_EQ(js("return document.activeElement.className;"), "preset-handle");
  press(handle, GDK_KEY_Up);
  sent = host().messagesOfType("reorderPresets", from);
  ASSERT_EQ(sent.size(), 1u);
  // One step up from the end turns 1, 2, 0 into 1, 0, 2. It is the only message since the mark,
  // because the press at the end of the list sent none.
  EXPECT_EQ(sent[0]["ids"], json({ids[1], ids[0], ids[2]}));
}

// --- Models, devices, onboarding, MIDI ----------------------------------

TEST_F(PageControlsTest, ModelListsShowCurrentNewAndProgress) {
  EXPECT_NE(text(".model-row[data-name=\"zentra3_base\"]").find("In use"), std::string::npos);
  EXPECT_NE(text(".model-row[data-name=\"zentra3_base\"]").find("General model"), std::string::npos);
  pushFixture({{"isLoading", true}});
  // Loading takes the place of the plain "in use" state on the row of the current model, so the
  // same row is read before and after.
  EXPECT_NE(text(".model-row[data-name=\"zentra3_base\"]").find("Loading"), std::string::npos);
  EXPECT_TRUE(exists(".remote-row[data-name=\"zentra3_keys\"] .new"));
  EXPECT_FALSE(exists(".remote-row[data-name=\"zentra3_base\"] .new"));
  EXPECT_EQ(text("#models-new-count"), "1 new");
  push({{"downloadProgress",
         {{"status", "downloading"},
          {"percent", 0.505},
          {"text", "Fetching model metadata…"},
          {"modelName", "zentra3_keys"}}}});
  const std::string row = ".remote-row[data-name=\"zentra3_keys\"]";
  // The fraction is rounded, not cut: 0.505 is 50.5 per cent and shows as 51.
  EXPECT_EQ(attr(row + " .progress", "aria-valuenow"), "51");
  EXPECT_FALSE(enabled(row + " .remote-download"));
  push({{"downloadProgress",
         {{"status", "error"}, {"percent", 0}, {"text", "Download Failed"}, {"modelName", "zentra3_keys"}}}});
  // An error must free the button again, or the download could not be retried.
  EXPECT_TRUE(enabled(row + " .remote-download"));
  EXPECT_NE(text(row).find("Download Failed"), std::string::npos);
  pushFixture({{"newModels", json::array()}});
  // With no new models left, both the count and the button that marks them as seen are hidden.
  EXPECT_FALSE(visible("#models-seen"));
  EXPECT_FALSE(visible("#models-new-count"));
}

TEST_F(PageControlsTest, DevicesChannelsAndTheOffset) {
  json inputs = fixture()["inputDevices"];
  // Sets the flag on each device, so that the fixture's own selection is cleared along with the
  // new one being made.
  for (json& d : inputs) d["selected"] = d["id"] == 63;  // the 4-channel one
  pushFixture({{"inputDevices", inputs}});
  EXPECT_EQ(value("#input-device"), "63");
  // 0 is the first pair, a positive number n is channel n alone, and a negative one -n is the pair
  // that starts at channel n: -3 is channels 3 + 4. There is no -1, as 0 already stands for
  // channels 1 + 2. Four channels give seven choices.
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#param-54 option')).map((o) => o.value + '=' + "
               "o.textContent).join('|');"),
            "0=Channels 1 + 2|1=Channel 1 (mono)|2=Channel 2 (mono)|3=Channel 3 (mono)|4=Channel 4 (mono)|"
            "-2=Channels 2 + 3|-3=Channels 3 + 4");
  // The offset: estimated marker, and no offset while the input is a file.
  pushFixture({{"ioOffsetEstimated", true}});
  EXPECT_TRUE(visible("#io-estimated"));
  pushFixture({{"settings", {{"inputFile", "/tmp/loop.wav"}}}});
  // A file as input has no device path to compensate for, so the offset and its estimate are both
  // disabled and a note says why.
  EXPECT_FALSE(enabled("#param-51"));
  EXPECT_FALSE(enabled("#io-apply-estimate"));
  EXPECT_TRUE(visible("#io-file-note"));
  pushFixture();
  // The payload is the offset in frames; at 40 ms a frame, 2.35 reads as 94 ms.
  event("ioOffsetRecalled", 2.35);
  EXPECT_EQ(text("#io-recalled"), "Recalled the saved offset for these devices: 2.35 frames (94 ms).");
  choose("#output-device", "58");
  // The note speaks of "these devices", so it must go as soon as another device is chosen.
  EXPECT_FALSE(visible("#io-recalled"));
  EXPECT_EQ(text("#latency"), "In 12.5 ms · Out 18.3 ms · Buffer 512");
}

TEST_F(PageControlsTest, SetUpCardRunsTheFirstStart) {
  // Marked before the push, because the card asks for the model list as soon as it appears.
  const size_t from = host().mark();
  pushFixture({{"resourcesMissing", true}, {"remoteModels", nullptr}});
  ASSERT_TRUE(visible("#onboarding"));
  // The card asks once for the models it can offer, and takes the place of
  // the workspace.
  ASSERT_TRUE(awaitMessage("listRemoteModels", from));
  EXPECT_FALSE(visible("#workspace"));
  push({{"remoteModels", {"zentra3_base", "zentra3_keys"}}});
  EXPECT_EQ(value("#onb-model"), "zentra3_base");
  // The text has two lines, and the break has to survive on the page.
  push({{"resourcesProgress",
         {{"status", "downloading"},
          {"percent", 0.25},
          {"text", "Step 1 of 2: Installing resources\ntokenizer.model"}}}});
  EXPECT_EQ(attr("#onb-progress", "aria-valuenow"), "25");
  EXPECT_EQ(text("#onb-text"), "Step 1 of 2: Installing resources\ntokenizer.model");
  // Locked while an install runs, so it can't be started twice; the error below turns the same
  // button into "Try again".
  EXPECT_FALSE(enabled("#onb-install"));
  push({{"resourcesProgress",
         {{"status", "error"},
          {"percent", 0.5},
          {"text", "git-lfs is missing"},
          {"command", "sudo apt-get install git-lfs"}}}});
  EXPECT_EQ(text("#onb-install"), "Try again");
  // The command comes in a field of its own, apart from the message, and has to be shown exactly
  // as sent.
  EXPECT_EQ(text("#onb-command"), "sudo apt-get install git-lfs");
  push({{"resourcesMissing", false},
        {"resourcesProgress", {{"status", "success"}, {"percent", 1}, {"text", "Onboarding Completed!"}}}});
  EXPECT_TRUE(visible("#onboarding"));  // until the person closes it
  click("#onb-dismiss");
  EXPECT_FALSE(visible("#onboarding"));
  EXPECT_TRUE(visible("#workspace"));
  // Counted over the whole run from the first push: neither the progress, the error nor the
  // success may ask for the list again.
  EXPECT_EQ(host().messagesOfType("listRemoteModels", from).size(), 1u);
  // A listing failure while set up does not bring the card back.
  push({{"resourcesProgress", {{"status", "error"}, {"percent", 0}, {"text", "Couldn't list models"}}},
        {"remoteModelsError", "offline"}});
  // The progress has the same shape as a failed install, but resourcesMissing is false by now, and
  // that decides whether the card is shown.
  EXPECT_FALSE(visible("#onboarding"));
  EXPECT_NE(text("#remote-error").find("offline"), std::string::npos);
}

TEST_F(PageControlsTest, MidiActivityShowsTheLastMessage) {
  event("midiEvent", {{"type", "note"}, {"channel", 3}, {"number", 60}, {"value", 100}});
  // Channels arrive counted from 0 and are shown from 1, so 3 reads "ch 4" and the 0 of the next
  // event "ch 1".
  EXPECT_EQ(text("#midi-last"), "Note 60 · 100 · ch 4");
  // A flash may be over before a script can look, so the check reads a count kept on the element
  // instead of its colour.
  EXPECT_EQ(attr("#midi-led", "data-events"), "1");  // it flashed
  event("midiEvent", {{"type", "cc"}, {"channel", 0}, {"number", 7}, {"value", 127}});
  EXPECT_EQ(text("#midi-last"), "CC 7 · 127 · ch 1");
  EXPECT_EQ(js("return document.querySelectorAll('#midi-log li').length;"), 2);
}

// --- Preferences and theme ----------------------------------------------

TEST_F(PageControlsTest, PreferencesAreRestoredWithoutBeingSentBack) {
  const size_t from = host().mark();
  push({{"uiPrefs",
         {{"collapsedPanels", {"panel-presets", "panel-exports"}},
          {"devDrawer", true},
          {"calibrationMode", "pulse"},
          {"calibrationAdvanced", true}}}});
  EXPECT_FALSE(visible("#preset-save"));
  EXPECT_EQ(attr("#panel-presets .panel-toggle", "aria-expanded"), "false");
  EXPECT_TRUE(visible("#devdrawer"));
  EXPECT_EQ(value("#cal-mode"), "pulse");
  // Only the mode was restored, not the sharpness: the field must follow a restored mode just as
  // it follows one chosen by hand.
  EXPECT_EQ(value("#cal-min-sharpness"), "1.2");
  EXPECT_EQ(js("return document.querySelector('#cal-advanced').open;"), true);
  // Setting the panels, the drawer and the mode runs through the same controls that report a
  // person's changes. A restore that was reported back would send the host its own values.
  EXPECT_TRUE(host().messagesOfType("setUiPref", from).empty());
  // Changes are sent as preferences.
  click("#panel-presets .panel-toggle");
  auto pref = awaitMessage("setUiPref", from);
  ASSERT_TRUE(pref);
  // The list is sent whole. With "panel-presets" opened, "panel-exports" is what remains of the
  // two that were restored.
  EXPECT_EQ(*pref, json({{"type", "setUiPref"}, {"key", "collapsedPanels"}, {"value", {"panel-exports"}}}));
  // A new mark is needed: from the old one, awaitMessage() could return the panel's message, which
  // has the same type.
  const size_t later = host().mark();
  click("#devdrawer-close");
  pref = awaitMessage("setUiPref", later);
  ASSERT_TRUE(pref);
  EXPECT_EQ(*pref, json({{"type", "setUiPref"}, {"key", "devDrawer"}, {"value", false}}));
  // The menu's event toggles the drawer.
  event("toggleDevDrawer");
  // The drawer was closed just above, so the first event opens it and the second closes it.
  EXPECT_TRUE(visible("#devdrawer"));
  event("toggleDevDrawer");
  EXPECT_FALSE(visible("#devdrawer"));
}

TEST_F(PageControlsTest, DarkThemeOnTheWindowsColour) {
  EXPECT_EQ(js("return getComputedStyle(document.documentElement).backgroundColor;"), "rgb(32, 33, 36)");
  EXPECT_EQ(js("return getComputedStyle(document.body).backgroundColor;"), "rgb(32, 33, 36)");
  // No horizontal overflow at the window's smallest size.
  host().resize(978, 605);
  EXPECT_EQ(js("return document.documentElement.scrollWidth <= window.innerWidth;"), true);
  // Checked apart from the document, since a bar that clips its content can overflow inside
  // without making the page any wider.
  EXPECT_EQ(js("const t = document.querySelector('#topbar'); return t.scrollWidth <= t.clientWidth;"), true);
}

}  // namespace
}  // namespace tamboril::uitest
