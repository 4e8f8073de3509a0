// The protocol table of ui/README.md against the protocol and against the
// page: every message (the controller's own types taken from its dispatch
// table), state key and event has a row; each message's control, used as a
// person uses it, posts that message with the right fields; each state key
// and event, when pushed, shows its value in its display, as
// tests/ui/fixtures/shown.json says what the display reads for each sample.

#include <gdk/gdkkeysyms.h>

#include <map>
#include <set>

#include "app/tamboril_controller.h"
#include "ui/page_test_support.h"
#include "ui/protocol_table.h"

namespace tamboril::uitest {
namespace {

using nlohmann::json;

// The whole protocol, by kind. The messages: the controller's own types, as
// its dispatcher lists them, then those of onboarding and of the host.
std::set<std::string> messages() {
  // A type added to the controller's dispatcher is picked up here by itself and then needs a row
  // in the README. The names inserted below are kept by hand, and the set drops any that occur in
  // both.
  const std::vector<std::string>& controller = app::TamborilController::messageTypes();
  std::set<std::string> all(controller.begin(), controller.end());
  all.insert({// onboarding
              "listRemoteModels", "modelsSeen", "downloadModel", "deleteModel", "initResources", "selectDownloadFolder",
              "copyToClipboard",
              // the host's own
              "log", "uiReady", "openUpdateDownload", "skipUpdate"});
  return all;
}

// Top-level keys only; the members with rows of their own are in `kMembers`. The coverage test
// compares in both directions, so a new key needs an entry here and a row in the README, and
// removing just one of them fails.
const std::set<std::string> kStateKeys = {
    // the slow state
    "params", "isPlaying", "isLoading", "mirrorGuided", "isCalibrating", "ioOffsetEstimated", "previewingPreset",
    "encoderStatus", "quarnTokens", "quarnModelTokens", "settings", "capabilities", "latency", "error", "errors",
    "currentPrompt", "silenceCountdown", "silenceCountdownStarted", "roles", "presetSaveable", "exportSeconds",
    "canSave",
    // pushed on their own
    "inputLevels", "uiPrefs", "paramSpecs", "update", "promptPresets", "localModels", "modelDescriptions",
    "inputDevices", "outputDevices", "calibrationResult", "calibrationProgress",
    // onboarding
    "remoteModels", "newModels", "remoteModelsError", "downloadProgress", "resourcesProgress", "resourcesMissing",
    "downloadPath"};

// "error" is a state key as well. The two don't clash, because the rows are grouped by kind before
// they are compared.
const std::set<std::string> kEvents = {"frame",       "timelineReset",    "error",
                                       "presetSaved", "ioOffsetRecalled", "calibrationLog",
                                       "midiEvent",   "toggleDevDrawer"};

// Members of object keys with rows of their own.
const std::map<std::string, std::set<std::string>> kMembers = {
    {"settings", {"modelName", "inputFile", "demo", "virtualCapacity", "loopbackGain", "loopbackTokens", "bufferSize"}},
    {"capabilities",
     {"hasCfg", "hasDadAlpha", "roleConditioning", "supportsTokenOutput", "tokenLoopbackActive", "logitGuidance"}},
    {"latency", {"inLatencyMs", "outLatencyMs"}},
    {"errors", {"audioDevice", "model", "inputFile"}},
};

// Reads the README anew on each call, so the rows always match the source tree the test runs
// against.
std::vector<ProtocolRow> table() { return readProtocolTable(sourceRoot() + "/ui/README.md"); }

// Throws for a name outside the map. When that happens within a message row's steps, the calling
// test reports it as that row's failure and goes on with the next row.
unsigned keyval(const std::string& name) {
  static const std::map<std::string, unsigned> keys = {{"Return", GDK_KEY_Return}, {"space", GDK_KEY_space},
                                                       {"Down", GDK_KEY_Down},     {"Up", GDK_KEY_Up},
                                                       {"Escape", GDK_KEY_Escape}, {"Tab", GDK_KEY_Tab}};
  auto it = keys.find(name);
  if (it == keys.end()) throw std::runtime_error("unknown key " + name);
  return it->second;
}

TEST(PageProtocolTable, CoversTheWholeProtocol) {
  const std::set<std::string> kMessages = messages();
  // Indexing by kind creates an empty set where a kind has no rows at all, so each of its names is
  // reported as missing instead of the lookup failing.
  std::map<std::string, std::set<std::string>> seen;
  for (const ProtocolRow& row : table()) seen[row.kind].insert(row.name);
  auto expectCovered = [&](const std::string& kind, const std::set<std::string>& names) {
    for (const std::string& n : names) EXPECT_TRUE(seen[kind].count(n)) << kind << " " << n << " has no row";
  };
  // With an empty dispatcher list, the coverage check below would ask for none of the controller's
  // messages and prove little, so the test stops here.
  ASSERT_FALSE(app::TamborilController::messageTypes().empty());
  expectCovered("message", kMessages);
  expectCovered("state", kStateKeys);
  expectCovered("event", kEvents);
  // Members are looked up as "key.member", for example "latency.inLatencyMs". The parent key is in
  // `kStateKeys` too, so it needs a row of its own beside those of its members.
  for (const auto& [key, members] : kMembers) {
    std::set<std::string> dotted;
    for (const std::string& m : members) dotted.insert(key + "." + m);
    expectCovered("state", dotted);
  }
  // Every row names a real part of the protocol.
  for (const std::string& n : seen["message"]) EXPECT_TRUE(kMessages.count(n)) << "unknown message " << n;
  for (const std::string& n : seen["event"]) EXPECT_TRUE(kEvents.count(n)) << "unknown event " << n;
  // The part before the first dot must be a known key: "settings.demo" gives "settings", and a
  // name without a dot gives itself, since `substr` then takes the whole string.
  for (const std::string& n : seen["state"]) {
    const std::string top = n.substr(0, n.find('.'));
    EXPECT_TRUE(kStateKeys.count(top)) << "unknown state key " << n;
    // Members of "params" are accepted under any name, as `kMembers` has no list for them. A
    // dotted name under another key without a list makes `at` throw, which ends the test as
    // failed.
    if (top != n && top != "params") {
      EXPECT_TRUE(kMembers.at(top).count(n.substr(top.size() + 1))) << "unknown member " << n;
    }
  }
  // What the displays show is said for rows that exist.
  const json shown = readFixture("shown.json");
  // Finds expectations left over after a row was renamed or removed. The opposite case, a row
  // without an expectation, is caught by the state and event tests.
  for (const char* kind : {"state", "event"})
    for (const auto& [name, expected] : shown[kind].items())
      EXPECT_TRUE(seen[kind].count(name)) << "shown.json names " << kind << " " << name << ", which has no row";
}

// Holds the three sources that the row tests combine: the README's rows say which control or
// display to use, the samples what to push, and shown.json what the display must then read. Each
// test walks all rows but skips those of other kinds.
class PageTableTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    // A fatal failure or a skip in the base set-up returns from that function only, so without
    // this check the fixtures would be loaded for a page that isn't there.
    if (HasFatalFailure() || IsSkipped()) return;
    rows_ = table();
    samples_ = readFixture("samples.json");
    shown_ = readFixture("shown.json");
  }

  // The expectation of shown.json for a state key or an event: a JavaScript
  // expression over the display's element `el`, and what it gives after each
  // sample value ("shows").
  const json& expectation(const std::string& kind, const std::string& name) {
    // A missing entry gives a null value, for which `contains` is false, so the callers'
    // assertions fail with their own message. It is static because a reference to it is returned.
    static const json none;
    return shown_[kind].contains(name) ? shown_[kind][name] : none;
  }
  // What `probe` reads from the display `selector`; a script error fails
  // the test and reads as the error's text.
  json shownBy(const std::string& selector, const std::string& probe) {
    // The probe is set in as an expression, so `el.textContent` becomes `return
    // (el.textContent);`. A missing element throws in the page. Because the exception ends here,
    // the caller carries on with its other checks, and the returned error text shows up in its
    // comparison.
    try {
      return js("const el = document.querySelector(" + jsString(selector) +
                "); if (!el) throw new Error('no element'); return (" + probe + ");");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return e.what();
    }
  }

  // Runs a message row's steps.
  void use(const ProtocolRow& row) {
    for (const UseStep& step : row.steps()) {
      // A step without a selector of its own acts on the row's control, so a row names another
      // element only for preparing steps or parts of a larger control.
      const std::string sel = step.selector.empty() ? row.selector : step.selector;
      SCOPED_TRACE(step.verb + " " + sel + " " + step.argument);
      if (step.verb == "click")
        click(sel);
      else if (step.verb == "set")
        setValue(sel, step.argument);
      else if (step.verb == "fill")
        setValue(sel, step.argument);
      else if (step.verb == "choose")
        choose(sel, step.argument);
      else if (step.verb == "press")
        press(sel, keyval(step.argument));
      else if (step.verb == "drag")
        drag(sel, std::stod(step.argument));
      else if (step.verb == "open")
        open(sel);
      else if (step.verb == "push")
        push(json::parse(step.argument));
      else
        FAIL() << "unknown verb " << step.verb;
      // A fatal failure inside one of the helpers returns from that helper only. Stopping here
      // keeps the later steps from acting on a page that the failed step left half prepared.
      if (HasFatalFailure()) return;
    }
  }

  // The state with `name` (a key or key.member) set to `value`.
  json withValue(const json& base, const std::string& name, const json& value) {
    // Works on a copy, so both samples of a row start from the same base.
    json state = base;
    const auto dot = name.find('.');
    if (dot == std::string::npos) {
      state[name] = value;
      return state;
    }
    json& parent = state[name.substr(0, dot)];
    const std::string member = name.substr(dot + 1);
    // The text "$absent" lets a sample stand for a member that isn't sent at all, which differs
    // from sending null: for "errors.model" it removes "model" and keeps the other errors. It has
    // this meaning for dotted names only.
    if (value == "$absent")
      parent.erase(member);
    else
      parent[member] = value;
    return state;
  }

  std::vector<ProtocolRow> rows_;
  // Under "state" each name has a pair of values, pushed one after the other; under "event" each
  // has one "value" and, where needed, a "setup" list of earlier events.
  json samples_;
  json shown_;
};

// For each row the control is put into its given state and used step by step, then the posted
// message is checked field by field. A step that throws costs just its own row, while a missing
// control or message ends the test.
TEST_F(PageTableTest, EachControlPostsItsMessage) {
  for (const ProtocolRow& row : rows_) {
    if (row.kind != "message") continue;
    SCOPED_TRACE("README line " + std::to_string(row.line) + ": " + row.name + " via " + row.selector);
    ASSERT_TRUE(exists(row.selector)) << "no control " << row.selector;
    // The page posts these without being used, possibly while it loads, so the search starts at
    // the very first message instead of at a mark.
    if (row.automatic()) {
      auto posted = host().messagesOfType(row.name, 0);
      ASSERT_FALSE(posted.empty()) << row.name << " was never posted";
      for (const std::string& p : checkFields(posted.front(), row.fieldRules())) ADD_FAILURE() << p;
      continue;
    }
    pushFixture(row.given);
    // Taken after the given state is pushed, so a message that the push itself sets off doesn't
    // count as the control's answer.
    const size_t mark = host().mark();
    try {
      use(row);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    if (HasFatalFailure()) return;
    auto message = awaitMessage(row.name, mark);
    ASSERT_TRUE(message.has_value()) << "no " << row.name << " message";
    // Each string is one field that breaks its rule. These failures are not fatal, so a message
    // with several wrong fields reports all of them at once.
    for (const std::string& p : checkFields(*message, row.fieldRules()))
      ADD_FAILURE() << p << " in " << message->dump();
  }
  expectNoScriptErrors();
}

// Pushes two states that differ in the row's key alone and reads the display after each, so a
// display that changes can owe it to nothing else in the push.
TEST_F(PageTableTest, EachStateKeyShowsThePushedValue) {
  for (const ProtocolRow& row : rows_) {
    if (row.kind != "state") continue;
    SCOPED_TRACE("README line " + std::to_string(row.line) + ": " + row.name + " shown by " + row.selector);
    ASSERT_TRUE(samples_["state"].contains(row.name)) << "no sample values for " << row.name;
    const json& expected = expectation("state", row.name);
    ASSERT_TRUE(expected.contains("probe") && expected["shows"].size() == 2)
        << "shown.json does not say what " << row.name << " shows";
    // If both samples read the same, a display that ignores the key could pass both comparisons.
    ASSERT_NE(expected["shows"][0], expected["shows"][1]) << "the two samples must read differently";
    const std::string probe = expected["probe"].get<std::string>();
    const json& pair = samples_["state"][row.name];
    const json base = mergedState(fixture(), row.given);
    // Folded parts count as shown: open them.
    js("for (const d of document.querySelectorAll('details')) d.open = true; return 0;");
    push(withValue(base, row.name, pair[0]));
    // Signature and visibility must be taken before the second push replaces what is shown.
    const std::string a = signature(row.selector);
    const bool shown_a = visible(row.selector);
    EXPECT_EQ(shownBy(row.selector, probe), expected["shows"][0]) << "after " << pair[0].dump();
    push(withValue(base, row.name, pair[1]));
    const std::string b = signature(row.selector);
    const bool shown_b = visible(row.selector);
    EXPECT_EQ(shownBy(row.selector, probe), expected["shows"][1]) << "after " << pair[1].dump();
    EXPECT_TRUE(a != b) << "pushing " << pair[1].dump() << " after " << pair[0].dump()
                        << " changed nothing: " << a.substr(0, 300);
    // One of the two samples may rightly hide the display, as a value meaning "nothing to show"
    // does, so being visible once is enough.
    EXPECT_TRUE(shown_a || shown_b) << row.selector << " is not shown either way";
  }
  expectNoScriptErrors();
}

// An event has one sample, so the display is compared with itself before and after. Here "shows"
// is a single reading, not a pair as for state keys.
TEST_F(PageTableTest, EachEventShowsItsValue) {
  for (const ProtocolRow& row : rows_) {
    if (row.kind != "event") continue;
    SCOPED_TRACE("README line " + std::to_string(row.line) + ": " + row.name + " shown by " + row.selector);
    ASSERT_TRUE(samples_["event"].contains(row.name)) << "no sample for " << row.name;
    const json& expected = expectation("event", row.name);
    ASSERT_TRUE(expected.contains("probe") && expected.contains("shows"))
        << "shown.json does not say what " << row.name << " shows";
    const json& sample = samples_["event"][row.name];
    pushFixture(row.given);
    // Each set-up entry is a name and a value. They are sent before the first reading, so what
    // they change isn't credited to the event under test.
    for (const json& setup : sample.value("setup", json::array())) event(setup[0], setup[1]);
    const std::string probe = expected["probe"].get<std::string>();
    const std::string before = signature(row.selector);
    const json shown_before = shownBy(row.selector, probe);
    event(row.name, sample["value"]);
    const std::string after = signature(row.selector);
    EXPECT_EQ(shownBy(row.selector, probe), expected["shows"]);
    // If the display already read the expected value, the match above would prove nothing about
    // the event.
    EXPECT_NE(shown_before, expected["shows"]) << "the display read so before the event";
    EXPECT_TRUE(before != after) << row.name << " changed nothing: " << before.substr(0, 300);
    // Unlike a state key's display, this one has to be visible after its single sample.
    EXPECT_TRUE(visible(row.selector)) << row.selector << " is not shown after " << row.name;
  }
  expectNoScriptErrors();
}

}  // namespace
}  // namespace tamboril::uitest
