// The page's side of the bridge: readiness, the merge of pushes, test-mode
// logging, and pushes of the wrong kind, which must never stop the page.

#include <regex>

#include "ui/page_test_support.h"

namespace tamboril::uitest {
namespace {

using nlohmann::json;

// Matches whole lines, so an expected line has to reproduce the logged text exactly, key order and
// spacing included.
size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(PageBridge, ReadyOnlyOnceBothFunctionsExistAndTheFirstPushLands) {
  TAMBORIL_NEED_DISPLAY();
  PageHost host;
  // The controller pushes from uiDidBecomeReady, as soon as "uiReady" is in.
  host.on_ready = [&] { host.push({{"isPlaying", true}, {"settings", {{"modelName", "zentra3_base"}}}}); };
  // on_ready is set before load(), since the page can report itself ready while it loads and a
  // later assignment could miss that.
  ASSERT_TRUE(host.load());
  host.settle();
  EXPECT_EQ(host.readinessProbe(), json({{"updateState", "function"}, {"handleNativeEvent", "function"}}));
  EXPECT_EQ(host.messagesOfType("uiReady").size(), 1u);
  EXPECT_EQ(host.readyCount(), 1);
  // These two values come only from the push made inside on_ready: a page that said "uiReady"
  // before it could take pushes would lose them.
  EXPECT_EQ(host.eval("return document.querySelector('#play').getAttribute('aria-pressed');"), "true");
  EXPECT_EQ(host.eval("return document.querySelector('#model-name').textContent;"), "zentra3_base");
  EXPECT_TRUE(host.scriptErrors().empty());
}

TEST(PageBridge, OutsideTestModeNothingIsLogged) {
  TAMBORIL_NEED_DISPLAY();
  PageHost host(PageHost::Options{"standalone"});
  ASSERT_TRUE(host.load());
  host.push({{"isPlaying", true}});
  host.event("midiEvent", {{"type", "cc"}, {"channel", 0}, {"number", 7}, {"value", 127}});
  host.settle();
  EXPECT_EQ(host.eval("return window.__HOST_MODE__;"), "standalone");
  // The streamed text is evaluated only when the check fails, that is when the log has a line, so
  // front() never meets an empty vector.
  EXPECT_TRUE(host.logLines().empty()) << host.logLines().front();
}

class PageBridgeTest : public PageTest {};

TEST_F(PageBridgeTest, TestModeLogsEveryKeyOfEveryPushAndEveryEvent) {
  const size_t from = host().mark();
  const json settings = {{"modelName", "zentra3_base"}, {"demo", nullptr}, {"loopbackGain", 1.25}};
  push({{"isPlaying", false}, {"settings", settings}});
  push({{"isPlaying", false}});  // unchanged, still logged
  event("midiEvent", {{"type", "note"}, {"channel", 3}, {"number", 60}, {"value", 100}});
  event("timelineReset");
  const auto lines = host().logLines(from);
  // The values as the host sent them, in its compact JSON.
  EXPECT_EQ(count(lines, "state isPlaying false"), 2u);
  // The same line is checked against the host's serialiser and then against literal text, so a
  // change in hostJSONText can't pass by altering both sides alike. The keys come out sorted
  // (demo, loopbackGain, modelName), not in the order written above.
  EXPECT_EQ(count(lines, "state settings " + app::hostJSONText(settings)), 1u);
  EXPECT_EQ(count(lines, "state settings {\"demo\":null,\"loopbackGain\":1.25,\"modelName\":\"zentra3_base\"}"), 1u);
  EXPECT_EQ(count(lines, "event midiEvent {\"channel\":3,\"number\":60,\"type\":\"note\",\"value\":100}"), 1u);
  EXPECT_EQ(count(lines, "event timelineReset null"), 1u);
}

TEST_F(PageBridgeTest, FramesAreLoggedSparselyButTheFirstAlways) {
  // The fixture's frame is reused with only frameMs changed, which numbers the frames 1 to 60 and
  // shows which of them reached the log.
  json frame = readFixture("samples.json")["frame"];
  const size_t from = host().mark();
  for (int i = 1; i <= 60; ++i) {
    frame["frameMs"] = i;
    host().event("frame", frame);
  }
  host().settle();
  std::vector<int> logged;
  // The pattern wants whole digits and a comma after them, so frameMs must be an integer and must
  // not be the last key of the logged object.
  static const std::regex line(R"(^event frame \{.*"frameMs":(\d+),.*\}$)");
  for (const std::string& l : host().logLines(from)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) logged.push_back(std::stoi(m[1]));
  }
  // The first frame, then each 25th: of 60 frames that leaves 1, 25 and 50, as the next would be
  // 75.
  EXPECT_EQ(logged, (std::vector<int>{1, 25, 50}));
}

TEST_F(PageBridgeTest, KeysNotPushedKeepTheirValue) {
  pushFixture();
  push({{"isPlaying", true}});
  push({{"isLoading", true}});
  EXPECT_EQ(text("#model-name"), "zentra3_base");
  EXPECT_EQ(text("#play .play-label"), "Stop");
  EXPECT_TRUE(visible("#status-loading"));
  push({{"settings", {{"modelName", "zentra3_keys"}}}});  // a key is replaced whole
  EXPECT_EQ(text("#model-name"), "zentra3_keys");
  expectNoScriptErrors();
}

// Values of the wrong kind, for every key and event, leave the page working.
TEST_F(PageBridgeTest, ValuesOfTheWrongKindNeverStopThePage) {
  pushFixture();
  const json odd =
      json::array({nullptr, 7, -1e300, "x", json::array({1, "a", nullptr}), json::object({{"a", nullptr}}), true});
  std::vector<std::string> keys;
  // The fixture gives the keys it holds and the list below adds more by hand; a name in both does
  // no harm, as state[k] is just set twice.
  for (auto it = fixture().begin(); it != fixture().end(); ++it) keys.push_back(it.key());
  for (const char* k : {"inputLevels", "update", "calibrationResult", "calibrationProgress", "downloadProgress",
                        "resourcesProgress", "remoteModelsError"})
    keys.push_back(k);
  // Each odd value goes under all the keys in one push, then out as the payload of each named
  // event, an unknown one included.
  for (const json& value : odd) {
    json state = json::object();
    for (const std::string& k : keys) state[k] = value;
    push(state);
    for (const char* name : {"frame", "timelineReset", "error", "presetSaved", "ioOffsetRecalled", "calibrationLog",
                             "midiEvent", "toggleDevDrawer", "noSuchEvent"})
      host().event(name, value);
    host().settle();
  }
  // Nested members of the wrong kind, too.
  pushFixture({{"params", {{"0", "hot"}, {"51", nullptr}}},
               {"promptPresets", json::array({json::object({{"presets", json::array({7, nullptr, json::object()})}})})},
               {"inputDevices", json::array({json::object({{"id", "41"}}), 5})},
               {"settings", {{"demo", "two"}, {"inputFile", 3}}}});
  // Calls the page's two entry points directly with arguments that are not objects or names at
  // all.
  host().eval("window.updateState(null); window.updateState([1]); window.handleNativeEvent(5); return 0;");
  expectNoScriptErrors();
  // And it still shows what it is told.
  pushFixture();
  // A full fixture replaces the odd values, so these checks fail if an earlier push left a handler
  // or a list broken.
  EXPECT_EQ(text("#model-name"), "zentra3_base");
  EXPECT_EQ(js("return document.querySelector('#param-0').value;"), "1");
  EXPECT_EQ(js("return document.querySelectorAll('#preset-groups .preset').length;"), 7);
}

}  // namespace
}  // namespace tamboril::uitest
