// The page message dispatcher: the field-reading rules as one table, then
// messages posted as the page posts them, with their effect and what the
// page receives.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <set>

#include "app/message_fields.h"
#include "audio/audio_io.h"
#include "controller_test_support.h"

namespace tamboril::app {
namespace {

using nlohmann::json;
using testing::ControllerFixture;
using testing::writeText;

// A missing field reads as 0 or false, while one that is present but null, an array or an object
// gives no value at all. Strings are read as numbers by their leading part but give no boolean.
// Since "abc" and a missing field both read as 0, numeric() is what tells them from a real 0.
TEST(ControllerMessageFields, NumericAndBooleanReadings) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    json field;  // null json with `missing`: no field at all
    bool missing;
    std::optional<double> number;
    std::optional<std::int32_t> int32;
    std::optional<std::uint32_t> uint32;
    std::optional<bool> boolean;
    bool numeric;
  };
  // Integers are cut toward zero and then held to their range: 3.9 gives 3, -3.9 gives -3 signed
  // and 0 unsigned, and 4294967296, one above the unsigned maximum, gives that maximum. The string
  // "  -3.5e1x" gives -35: the spaces are skipped, the exponent counts and the x ends the number.
  // 0.5 is true although both integers read 0, so truth is taken from the number before it is cut.
  const Row rows[] = {
      {5, false, 5.0, 5, 5u, true, true},
      {3.9, false, 3.9, 3, 3u, true, true},
      {-3.9, false, -3.9, -3, 0u, true, true},
      {0, false, 0.0, 0, 0u, false, true},
      {0.5, false, 0.5, 0, 0u, true, true},
      {true, false, 1.0, 1, 1u, true, true},
      {false, false, 0.0, 0, 0u, false, true},
      {"12abc", false, 12.0, 12, 12u, std::nullopt, true},
      {"  -3.5e1x", false, -35.0, -35, 0u, std::nullopt, true},
      {"7.9", false, 7.9, 7, 7u, std::nullopt, true},
      {"abc", false, 0.0, 0, 0u, std::nullopt, false},
      {"", false, 0.0, 0, 0u, std::nullopt, false},
      {1e12, false, 1e12, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max(), true,
       true},
      {-1e12, false, -1e12, std::numeric_limits<std::int32_t>::min(), 0u, true, true},
      {"1e999", false, inf, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max(),
       std::nullopt, true},
      {4294967296LL, false, 4294967296.0, std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::uint32_t>::max(), true, true},
      {json(), true, 0.0, 0, 0u, false, false},
      {nullptr, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {json::array({1}), false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {json::object(), false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.missing ? std::string("missing") : row.field.dump());
    const json body = row.missing ? json{{"type", "x"}} : json{{"type", "x"}, {"f", row.field}};
    EXPECT_EQ(fields::number(body, "f"), row.number);
    EXPECT_EQ(fields::int32(body, "f"), row.int32);
    EXPECT_EQ(fields::uint32(body, "f"), row.uint32);
    EXPECT_EQ(fields::boolean(body, "f"), row.boolean);
    EXPECT_EQ(fields::numeric(body, "f"), row.numeric);
  }
}

// The longest leading part that forms a decimal number counts: "1e+" gives 1 because an exponent
// without digits is dropped, and "0x10" gives 0 because reading stops at the x. "1e-999"
// underflows to 0 and still counts as a number. Plain strtod would not give these results, as it
// also accepts "nan", "inf" and hexadecimal.
TEST(ControllerMessageFields, LeadingDecimalNumbers) {
  const std::pair<const char*, std::optional<double>> rows[] = {
      {"42", 42.0},          {".5", 0.5},           {"5.", 5.0},         {"+2", 2.0},          {" \t7", 7.0},
      {"-0.25kg", -0.25},    {"1e3", 1000.0},       {"1e", 1.0},         {"1e+", 1.0},         {"2E-2", 0.02},
      {"1e-999", 0.0},       {"-", std::nullopt},   {".", std::nullopt}, {"e5", std::nullopt}, {"x1", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"0x10", 0.0},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(fields::leadingDecimalNumber(text), expected) << text;
}

// These readers return a pointer that is null when the field is absent or of another kind; they
// convert nothing. So jsonNumber refuses true, which fields::number reads as 1.
TEST(ControllerMessageFields, KindChecks) {
  const json body = {{"s", "text"}, {"n", 2}, {"b", true}, {"a", json::array()}, {"z", nullptr}};
  EXPECT_NE(fields::string(body, "s"), nullptr);
  EXPECT_EQ(fields::string(body, "n"), nullptr);
  EXPECT_EQ(fields::string(body, "missing"), nullptr);
  EXPECT_NE(fields::jsonNumber(body, "n"), nullptr);
  EXPECT_EQ(fields::jsonNumber(body, "b"), nullptr);
  EXPECT_EQ(fields::jsonNumber(body, "s"), nullptr);
  EXPECT_NE(fields::array(body, "a"), nullptr);
  EXPECT_EQ(fields::array(body, "z"), nullptr);
}

class ControllerMessages : public ControllerFixture {
 protected:
  // A slow state goes out when something differs from what the page was last sent. Sending one
  // here and then clearing the log means that a test counts just the pushes its own messages
  // cause.
  TamborilController& ready() {
    TamborilController& c = make();
    c.sendSlowState();  // the page has the current state
    page_->clear();
    return c;
  }
  // Calls the dispatcher directly for its result: true when the message was taken, false when it
  // is left to others. A missing or non-string type is passed as an empty name, with the body
  // unchanged.
  bool handled(const json& body) {
    std::string type;
    if (body.contains("type") && body["type"].is_string()) type = body["type"];
    return controller_->handleScriptMessage(type, body);
  }
};

// Every type of the dispatch table is the controller's, also with a body
// that holds nothing else; a type is matched exactly, so the same name in
// another case or with a space is not it.
TEST_F(ControllerMessages, EachTypeOfTheTableIsHandledUnderItsExactName) {
  ready();
  const std::vector<std::string>& types = TamborilController::messageTypes();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(std::set<std::string>(types.begin(), types.end()).size(), types.size())
      << "a type listed twice never reaches its second handler";
  // One controller takes the whole table in turn, so each handler also runs on whatever state the
  // earlier ones left behind.
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(handled({{"type", type}}));
    std::string capital = type;
    // The cast is needed because toupper is undefined for negative char values. The check relies
    // on type names starting with a lower-case letter; another first character would leave the
    // name unchanged and the next expectation would fail.
    capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
    EXPECT_FALSE(handled({{"type", capital}}));
    EXPECT_FALSE(handled({{"type", type + " "}}));
  }
}

TEST_F(ControllerMessages, UnknownTypesFallThroughToOnboardingThenTheHost) {
  ready();
  EXPECT_FALSE(handled({{"type", "noSuchMessage"}}));
  EXPECT_FALSE(handled({{"value", 1}}));
  EXPECT_FALSE(handled({{"type", 5}}));
  EXPECT_FALSE(handled({{"type", "log"}, {"value", "hello"}}));
  EXPECT_FALSE(handled({{"type", "uiReady"}}));
  EXPECT_TRUE(handled({{"type", "modelsSeen"}, {"names", json::array()}}));  // onboarding's
  EXPECT_TRUE(page_->slowStates().empty());                                  // nothing changed
}

TEST_F(ControllerMessages, ParamSetsOneAddressAndPushesOnce) {
  ready();
  post({{"type", "param"}, {"index", 63}, {"value", 0.5}});
  EXPECT_EQ(processor().volume_.load(), 0.5f);
  ASSERT_EQ(page_->slowStates().size(), 1u);
  EXPECT_EQ(page_->slowStates()[0]["params"]["63"], 0.5);

  // Address 0 takes at most 3, so the 5 is stored as 3.0 and the page gets the stored value, not
  // the one it sent.
  post({{"type", "param"}, {"index", 0}, {"value", 5}});
  EXPECT_EQ(page_->current("params")["0"], 3.0);
  post({{"type", "param"}, {"index", "1"}, {"value", "64.9"}});
  EXPECT_EQ(processor().top_k_.load(), 64);
  post({{"type", "param"}, {"index", 1e12}, {"value", 1}});  // an address nobody has
  EXPECT_EQ(processor().top_k_.load(), 64);
}

TEST_F(ControllerMessages, ParamWithoutNumericIndexAndValueIsIgnored) {
  TamborilController& c = ready();
  const json before = c.paramsState();
  // A missing field or a plain word reads as 0 through fields::number, and index 0 is a real
  // address. Without a check that both fields are numeric, several of these bodies would set
  // address 0 to 0 instead of being ignored.
  for (const json& body :
       {json{{"type", "param"}}, json{{"type", "param"}, {"index", 0}}, json{{"type", "param"}, {"value", 0}},
        json{{"type", "param"}, {"index", 0}, {"value", nullptr}},
        json{{"type", "param"}, {"index", "temperature"}, {"value", 0}},
        json{{"type", "param"}, {"index", 0}, {"value", json::array({0})}}}) {
    SCOPED_TRACE(body.dump());
    EXPECT_TRUE(handled(body));
    EXPECT_EQ(c.paramsState(), before);
  }
  EXPECT_TRUE(page_->slowStates().empty());
}

TEST_F(ControllerMessages, TextPromptAndClearPrompt) {
  TamborilController& c = ready();
  // Address 59 is the style variant. It is set first to show that a refused prompt leaves it
  // alone, while a new prompt puts it back to 0.
  c.applyParam(59, 4);
  post({{"type", "textPrompt"}, {"value", 5}});
  EXPECT_EQ(c.currentPrompt(), nullptr);
  EXPECT_EQ(processor().style_variant_.load(), 4);

  post({{"type", "textPrompt"}, {"value", "warm pads"}});
  EXPECT_EQ(c.currentPrompt(), (json{{"kind", "text"}, {"name", "warm pads"}}));
  EXPECT_EQ(processor().style_variant_.load(), 0);
  EXPECT_EQ(page_->current("currentPrompt"), (json{{"kind", "text"}, {"name", "warm pads"}}));

  post({{"type", "textPrompt"}, {"value", ""}});
  EXPECT_EQ(c.currentPrompt(), nullptr);
  post({{"type", "textPrompt"}, {"value", "bells"}});
  c.applyParam(60, 2);
  post({{"type", "clearPrompt"}});
  EXPECT_EQ(c.currentPrompt(), nullptr);
  EXPECT_EQ(processor().style_sub_variant_.load(), 0);
}

TEST_F(ControllerMessages, RolesMessages) {
  ready();
  // target_role_ holds one code for a whole combination: in these tests 0 is bass, 3 bass with
  // drums, 4 bass with other, 6 all three and -1 automatic.
  post({{"type", "setRoles"}, {"roles", {"bass", "drums"}}});
  EXPECT_EQ(processor().target_role_.load(), 3);
  post({{"type", "setRoles"}, {"roles", "bass"}});  // not an array
  EXPECT_EQ(processor().target_role_.load(), 3);
  post({{"type", "toggleRole"}, {"role", "drums"}});
  EXPECT_EQ(processor().target_role_.load(), 0);  // bass left alone
  post({{"type", "toggleRole"}, {"role", "vocals"}});
  post({{"type", "toggleRole"}, {"role", 2}});
  EXPECT_EQ(processor().target_role_.load(), 0);
  post({{"type", "toggleRole"}, {"role", "other"}});
  EXPECT_EQ(processor().target_role_.load(), 4);
  EXPECT_EQ(page_->current("roles"), json({"bass", "other"}));

  post({{"type", "setRoles"}, {"roles", {"bass"}}});
  // Turning automatic on replaces the code with -1, so the roles chosen before have to be
  // remembered elsewhere; turning it off brings back bass, code 0.
  post({{"type", "toggleAutoRole"}});
  EXPECT_EQ(processor().target_role_.load(), -1);
  post({{"type", "toggleAutoRole"}});
  EXPECT_EQ(processor().target_role_.load(), 0);
}

TEST_F(ControllerMessages, AutoRoleWithNothingRecordedGivesAllThree) {
  ready();
  // Writing the processor's field directly goes past the controller, which therefore has no
  // earlier choice to return to.
  processor().target_role_ = -1;
  post({{"type", "toggleAutoRole"}});
  EXPECT_EQ(processor().target_role_.load(), 6);
}

TEST_F(ControllerMessages, MirrorAndStyleMessages) {
  TamborilController& c = ready();
  // 0.25 comes out as a coarse style of -0.5, which fits 2 * 0.25 - 1. If the string "0.75" or the
  // true sent next were converted as param values are, the coarse style would move.
  post({{"type", "setMirror"}, {"value", 0.25}});
  EXPECT_EQ(processor().coarse_style_.load(), -0.5f);
  post({{"type", "setMirror"}, {"value", "0.75"}});  // not a number
  post({{"type", "setMirror"}, {"value", true}});
  EXPECT_EQ(processor().coarse_style_.load(), -0.5f);
  post({{"type", "setCoarseStyle"}, {"value", 0.2}});
  post({{"type", "setFineStyle"}, {"value", -0.4}});
  EXPECT_EQ(processor().coarse_style_.load(), 0.2f);
  EXPECT_EQ(processor().fine_style_.load(), -0.4f);
  // The limit has to be applied to the double: 1e300 does not fit a float, and converting it first
  // would be undefined.
  post({{"type", "setFineStyle"}, {"value", 1e300}});  // far out of range: clamped
  EXPECT_EQ(processor().fine_style_.load(), 1.0f);
  // Linking brings the coarse style to the middle of the two: (0.2 + 1.0) / 2 = 0.6.
  post({{"type", "toggleStyleLink"}});
  EXPECT_TRUE(c.styleLinked());
  EXPECT_EQ(processor().coarse_style_.load(), 0.6f);
  post({{"type", "toggleStyleLink"}});
  EXPECT_FALSE(c.styleLinked());
}

TEST_F(ControllerMessages, TogglePlay) {
  TamborilController& c = ready();
  // Without a value the message flips the play state; with one it sets that state, so false on a
  // stopped controller changes nothing.
  post({{"type", "togglePlay"}});
  EXPECT_TRUE(c.isPlaying());
  post({{"type", "togglePlay"}});
  EXPECT_FALSE(c.isPlaying());
  post({{"type", "togglePlay"}, {"value", false}});
  EXPECT_FALSE(c.isPlaying());
  post({{"type", "togglePlay"}, {"value", "yes"}});  // wrong kind: no effect
  EXPECT_FALSE(c.isPlaying());
  // A number is taken as a boolean, so 1 starts play. The null sent after it is present but has no
  // boolean reading, and so differs from a missing value, which would have stopped play.
  post({{"type", "togglePlay"}, {"value", 1}});
  EXPECT_TRUE(c.isPlaying());
  post({{"type", "togglePlay"}, {"value", nullptr}});
  EXPECT_TRUE(c.isPlaying());
  EXPECT_EQ(page_->current("isPlaying"), true);
}

TEST_F(ControllerMessages, PagePreferences) {
  ready();
  post({{"type", "setUiPref"}, {"key", "theme"}, {"value", "dark"}});
  post({{"type", "setUiPref"}, {"key", "layout"}, {"value", {{"drawer", true}, {"sizes", {1, 2}}}}});
  EXPECT_EQ(settings_->get_dictionary("Tamboril_UiPrefs"),
            (json{{"theme", "dark"}, {"layout", {{"drawer", true}, {"sizes", {1, 2}}}}}));

  // A refused value: nothing stored and no slow-state push, even with a
  // change waiting to go out.
  processor().temperature_ = 2.0f;
  page_->clear();
  // A null inside an array makes the whole value unacceptable, although null as the value itself
  // is a valid request to remove the key.
  post({{"type", "setUiPref"}, {"key", "bad"}, {"value", {1, nullptr}}});
  post({{"type", "setUiPref"}, {"key", 5}, {"value", "x"}});
  EXPECT_TRUE(page_->slowStates().empty());
  EXPECT_FALSE(settings_->get_dictionary("Tamboril_UiPrefs").contains("bad"));

  post({{"type", "setUiPref"}, {"key", "theme"}, {"value", nullptr}});
  EXPECT_EQ(page_->slowStates().size(), 1u);
  post({{"type", "setUiPref"}, {"key", "layout"}});
  EXPECT_EQ(settings_->get_dictionary("Tamboril_UiPrefs"), json::object());

  // A string now stands where the dictionary should be. The next message starts from an empty
  // dictionary and replaces it.
  settings_->set_string("Tamboril_UiPrefs", "broken");
  post({{"type", "setUiPref"}, {"key", "theme"}, {"value", 1}});
  EXPECT_EQ(settings_->get_dictionary("Tamboril_UiPrefs"), (json{{"theme", 1}}));
}

TEST_F(ControllerMessages, SettingsWithoutAModelAreStoredWithoutARestart) {
  TamborilController& c = ready();
  // A field left out is not taken as 0: the capacity stands at 6144 after a message that names
  // only the gain.
  post({{"type", "setSettings"}, {"loopbackGain", 0.8}});
  EXPECT_EQ(c.config().loopback_gain, 0.8f);
  EXPECT_EQ(c.config().virtual_capacity, 6144);
  EXPECT_FALSE(c.config().loopback_tokens);
  post({{"type", "setSettings"}, {"virtualCapacity", "8000"}, {"loopbackTokens", true}});
  EXPECT_EQ(c.config().virtual_capacity, 8000);
  EXPECT_TRUE(c.config().loopback_tokens);
  // A field of the wrong kind: the message does nothing at all.
  post({{"type", "setSettings"}, {"virtualCapacity", 7000}, {"loopbackGain", nullptr}});
  // 7000 is a valid capacity, but it is not stored because the gain in the same message is null;
  // every field has to be checked before the first is applied.
  EXPECT_EQ(c.config().virtual_capacity, 8000);
  post({{"type", "setSettings"}, {"virtualCapacity", 1e15}});
  EXPECT_EQ(c.config().virtual_capacity, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(page_->current("settings")["virtualCapacity"], std::numeric_limits<std::int32_t>::max());
  // A restart would put work on the main queue, so the queue is run before checking that no
  // timeline reset went out.
  queue_->drain();
  EXPECT_FALSE(c.isLoading());
  EXPECT_TRUE(page_->events("timelineReset").empty());
}

TEST_F(ControllerMessages, ListsAndDeviceChoices) {
  TamborilController& c = ready();
  fakeModel("zentra3_a");
  post({{"type", "listLocalModels"}});
  EXPECT_EQ(page_->current("localModels"), json({"zentra3_a"}));
  EXPECT_EQ(page_->current("modelDescriptions"), json::object());
  post({{"type", "listDevices"}});
  EXPECT_EQ(page_->current("outputDevices").size(), 2u);
  post({{"type", "setInputDevice"}, {"id", 3}});
  EXPECT_EQ(c.audioIO().currentDeviceUID(true), "usb");
  EXPECT_EQ(page_->current("inputDevices")[1]["selected"], true);
  // An id may also be a numeric string, unlike the null below, which leaves the output where it
  // was.
  post({{"type", "setOutputDevice"}, {"id", "4"}});
  EXPECT_EQ(c.audioIO().currentDeviceUID(false), "hdmi");
  post({{"type", "setOutputDevice"}, {"id", nullptr}});  // wrong kind
  EXPECT_EQ(c.audioIO().currentDeviceUID(false), "hdmi");
}

TEST_F(ControllerMessages, SelectModelWithANameThatIsNotAFolderNameIsAnError) {
  TamborilController& c = ready();
  fakeModel("zentra3_a");
  // A model file really exists outside the models folder, so the refusal is about the name and not
  // about an absent folder.
  writeText(base_ / "vh/quillon-v3/outside/model.mlxfn", "x");
  post({{"type", "selectModel"}, {"name", "../outside"}});
  EXPECT_EQ(c.errors()["model"], "Couldn't load ../outside: its files are missing or incomplete.");
  EXPECT_TRUE(c.config().model_dir.empty());
  post({{"type", "selectModel"}, {"name", 3}});
  EXPECT_TRUE(c.config().model_dir.empty());
}

}  // namespace
}  // namespace tamboril::app
