// The parameter table: clamping and conversion per address, the persisted
// parameters across two controllers over one settings file, the defaults
// snapshot and the reset, roles both ways, the two mirror modes, and the
// settings module with its engine operations on a real style-token engine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/roles.h"
#include "app/verdel_engine_host.h"
#include "app/verdel_settings.h"
#include "controller_test_support.h"

namespace tamboril::app {
namespace {

using nlohmann::json;
using testing::ControllerFixture;

class ControllerParams : public ControllerFixture {};

// The rows are not independent: parameters that are saved carry over to the next row through the
// fixture's settings. Addresses 74 and 75 must therefore come before the rows that switch 79 to 0
// and 80 to 1, since classic mirror shows the style scales as 0 and linking ties them together.
TEST_F(ControllerParams, AddressTableClampsConvertsAndStores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    int address;
    float value;
    const char* key;  // the paramsState entry that shows the result
    // The json library compares numbers by value, so 30 and 30.0 match, but a boolean never equals
    // a number, so switches must be reported as 0 or 1. The state must also report short decimals:
    // 0.55f widened to double is 0.5500000119 and would not equal 0.55.
    json expected;
  };
  // How a fraction is treated depends on the address. Addresses 1, 54, 57 and 59 drop it (30.9
  // gives 30, -2.9 gives -2), 66 rounds to the nearest whole number (2.5 gives 3, 2.4 gives 2),
  // and 79 turns on from 0.5 while 52 is already on at 0.3. Infinity clamps to the upper limit,
  // but NaN leaves the start-up value in place.
  const Row rows[] = {
      {0, 5.0f, "0", 3.0},     {0, -1.0f, "0", 0.0},      {0, 0.55f, "0", 0.55},  {1, 0.4f, "1", 1},
      {1, 30.9f, "1", 30},     {1, 5000.0f, "1", 1024},   {1, inf, "1", 1024},    {3, -2.0f, "3", -1.0},
      {49, 2.5f, "49", 2.0},   {50, 4.5f, "50", 4.0},     {52, 0.3f, "52", 1},    {52, 0.0f, "52", 0},
      {53, 2.0f, "53", 1.25},  {55, -1.0f, "55", 0.0},    {56, 0.5f, "56", 0.8},  {54, 2.9f, "54", 2},
      {54, -2.9f, "54", -2},   {54, 1e9f, "54", 32},      {54, -1e9f, "54", -32}, {57, 3.7f, "57", 3},
      {57, 9.0f, "57", 6},     {57, -5.0f, "57", -1},     {58, 1.0f, "58", 1},    {58, 0.0f, "58", 0},
      {59, 5.9f, "59", 5},     {59, 1e10f, "59", 1023},   {59, -3.0f, "59", 0},   {60, 1023.5f, "60", 1023},
      {61, 7.0f, "61", 7},     {62, 12.9f, "62", 12},     {62, -1.0f, "62", 0},   {63, 1.5f, "63", 1.0},
      {63, 0.5f, "63", 0.5},   {65, 0.0f, "65", 1},  // no engine before a model loads: the processor reports the mapper
                                                     // on
      {66, 2.5f, "66", 3.0},   {66, 2.4f, "66", 2.0},     {66, -4.0f, "66", 0.0}, {66, 1e12f, "66", 86400.0},
      {67, 30.0f, "67", 24.0}, {68, -30.0f, "68", -24.0}, {69, 1.0f, "69", 1},    {71, 0.0f, "71", 0},
      {72, 0.05f, "72", 0.1},  {72, 2.0f, "72", 2.0},     {73, 2.0f, "73", 1.0},  {74, -2.0f, "74", -1.0},
      {75, 0.25f, "75", 0.25}, {76, 12.7f, "76", 12.0},   {78, 1.0f, "78", 1},    {79, 0.49f, "79", 0},
      {79, 0.5f, "79", 1},     {80, 1.0f, "80", 1},       {0, nan, "0", 1.0},  // not a number: ignored
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "address " << row.address << " value " << row.value);
    TamborilController& c = make();
    c.applyParam(row.address, row.value);
    EXPECT_EQ(c.paramsState()[row.key], row.expected);
  }
}

// The addresses come from the gaps between known ones and from beyond both ends. Some, such as 4
// and 48, do name parameters in the VerdelSettings table further down, so the two address tables
// must not be mixed. The count of 33 has to change with the table.
TEST_F(ControllerParams, UnknownAddressesChangeNothing) {
  TamborilController& c = make();
  const json before = c.paramsState();
  for (int address : {2, 4, 48, 64, 77, 81, 1000, -1}) c.applyParam(address, 1.0f);
  EXPECT_EQ(c.paramsState(), before);
  EXPECT_EQ(before.size(), 33u);
  EXPECT_FALSE(before.contains("64"));
  EXPECT_FALSE(before.contains("77"));
}

TEST_F(ControllerParams, IoOffsetIsIgnoredWithFileInputAndSavedForTheLivePair) {
  TamborilLaunchOptions file;
  file.input_file = (base_ / "in.wav");
  TamborilController& f = make(file);
  const float before = processor().io_offset_frames_.load();
  f.applyParam(51, 2.0f);
  EXPECT_EQ(processor().io_offset_frames_.load(), before);
  EXPECT_FALSE(settings_->has("Tamboril_IoOffsetsByDevices"));

  TamborilController& live = make();
  live.applyParam(51, 7.0f);
  // 7 is above the upper limit of 6, so the clamped value reaches both the processor and the
  // settings. The settings entry is a dictionary keyed by the device pair, so each pair keeps its
  // own offset. An offset set by hand does not count as estimated.
  EXPECT_EQ(processor().io_offset_frames_.load(), 6.0f);
  EXPECT_EQ(settings_->get_dictionary("Tamboril_IoOffsetsByDevices"), (json{{"mic|speakers", 6.0}}));
  EXPECT_FALSE(live.ioOffsetEstimated());
}

TEST_F(ControllerParams, CountdownLengthAndForceSilenceActOnTheCountdown) {
  TamborilController& c = make();
  // Start-up leaves the countdown armed with 10 s and the output silent.
  EXPECT_EQ(c.silenceRemaining(), 10.0);
  EXPECT_TRUE(processor().force_silence_.load());
  // An armed countdown takes on the new length at once, here 2.5 rounded to 3. A length of 0
  // leaves nothing to wait for, so the silence is lifted.
  c.applyParam(66, 2.5f);
  EXPECT_EQ(c.silenceRemaining(), 3.0);
  EXPECT_TRUE(processor().force_silence_.load());
  c.applyParam(66, -4.0f);
  EXPECT_EQ(c.silenceRemaining(), 0.0);
  EXPECT_FALSE(processor().force_silence_.load());

  c.applyParam(66, 5.0f);  // armed at 0: re-armed with the new length
  EXPECT_EQ(c.silenceRemaining(), 5.0);
  c.applyParam(58, 1.0f);  // force silence: countdown stops, output silent
  // -1 means that no countdown is armed, while 0 is one that has run out. The difference decides
  // what address 66 does next: from 0 it starts again with the new length, from -1 it only stores
  // the length.
  EXPECT_EQ(c.silenceRemaining(), -1.0);
  EXPECT_TRUE(processor().force_silence_.load());
  c.applyParam(66, 8.0f);  // not armed: only the length changes
  EXPECT_EQ(c.silenceRemaining(), -1.0);
  EXPECT_EQ(c.silenceCountdownSec(), 8.0f);
}

TEST_F(ControllerParams, PersistedParametersSurviveAControllerAndOthersAreNotKept) {
  {
    TamborilController& c = make();
    // Three of these values change on the way in, which shows that the converted value is the one
    // saved: 2.5 becomes 3.0, 0.2 becomes 0.0 for the mirror mode, and 3.0 becomes 1.0 for
    // linking.
    c.applyParam(54, 2.0f);
    c.applyParam(66, 2.5f);
    c.applyParam(79, 0.2f);
    c.applyParam(80, 3.0f);
    c.applyParam(0, 2.0f);
    controller_.reset();
  }
  // Through the file: a fresh settings object reads what was written.
  settings_ = std::make_unique<platform::Settings>(base_ / "settings.json");
  // The context takes a plain pointer, and the assignment above destroyed the old settings object,
  // so the new address must be handed over before the next controller is made.
  library::LibraryContext::setSettings(settings_.get());
  EXPECT_EQ(settings_->get("Tamboril_Param_inputchannelmode"), json(2.0));
  EXPECT_EQ(settings_->get("Tamboril_Param_silencecountdownsec"), json(3.0));
  EXPECT_EQ(settings_->get("Tamboril_Param_mirrormode"), json(0.0));
  EXPECT_EQ(settings_->get("Tamboril_Param_stylelinked"), json(1.0));
  EXPECT_FALSE(settings_->has("Tamboril_Param_temperature"));

  TamborilController& again = make();
  const json params = again.paramsState();
  EXPECT_EQ(params["54"], 2);
  EXPECT_EQ(params["66"], 3.0);
  EXPECT_EQ(params["79"], 0);
  EXPECT_EQ(params["80"], 1);
  EXPECT_EQ(params["0"], 1.0);
  EXPECT_TRUE(again.styleLinked());
  EXPECT_FALSE(again.mirrorGuided());
  // The restored countdown length arms the start-up countdown.
  EXPECT_EQ(again.silenceRemaining(), 3.0);
  // The defaults snapshot is taken before the saved values.
  EXPECT_EQ(again.defaultParams()["79"], 1);
  EXPECT_EQ(again.defaultParams()["66"], 10.0);
}

TEST_F(ControllerParams, SavedValuesThatAreNotNumbersAreIgnored) {
  // Each entry has the wrong JSON type and could pass for a number if it were converted: true read
  // as 1, for example, would set the input channel mode to 1. All three parameters must start with
  // their defaults instead.
  settings_->set_string("Tamboril_Param_mirrormode", "zero");
  settings_->set_array("Tamboril_Param_stylelinked", json::array({1}));
  settings_->set_bool("Tamboril_Param_inputchannelmode", true);
  TamborilController& c = make();
  EXPECT_EQ(c.paramsState()["79"], 1);
  EXPECT_EQ(c.paramsState()["80"], 0);
  EXPECT_EQ(c.paramsState()["54"], 0);
}

TEST_F(ControllerParams, SpecsCarryTheStartUpDefaults) {
  settings_->set_dictionary("Tamboril_IoOffsetsByDevices", json{{"mic|speakers", 2.25}});
  TamborilLaunchOptions launch;
  launch.temperature = 2.0f;
  launch.top_k = 5;
  TamborilController& c = make(launch);
  const json specs = c.paramSpecsState();
  ASSERT_EQ(specs.size(), 16u);
  // The limits in the specs agree with what applyParam clamps to: 7 became 6 for address 51, and 5
  // became 3 for address 0.
  EXPECT_EQ(specs["51"], (json{{"min", 0.0}, {"max", 6.0}, {"step", 0.025}, {"default", 2.25}}));
  EXPECT_EQ(specs["0"], (json{{"min", 0.0}, {"max", 3.0}, {"step", 0.01}, {"default", 1.0}}));
  EXPECT_EQ(specs["1"]["default"], 30);
  EXPECT_EQ(specs["56"]["default"], 1.0);
  // The command line sets the values, not the defaults.
  EXPECT_EQ(c.paramsState()["0"], 2.0);
  EXPECT_EQ(c.paramsState()["1"], 5);
}

TEST_F(ControllerParams, ResetGenerationParamsReturnsToTheStartUpSnapshot) {
  TamborilLaunchOptions launch;
  launch.temperature = 2.0f;
  TamborilController& c = make(launch);
  const json defaults = c.defaultParams();
  // Address 0 is missing from these changes because the launch option has already moved it to 2.0.
  // The reset goes back to the defaults snapshot, so it undoes the command line as well.
  for (const auto& [address, value] : std::vector<std::pair<int, float>>{
           {1, 200}, {3, 3}, {49, 1.5f}, {56, 0.9f}, {50, 1}, {62, 9}, {76, 7}, {59, 4}, {60, 5}, {61, 6}, {57, 0}}) {
    c.applyParam(address, value);
  }
  c.setCoarseStyle(0.5f, 0.25f);
  c.resetGenerationParams();
  const json params = c.paramsState();
  for (const char* key : {"0", "1", "3", "49", "56", "50", "62", "76", "59", "60", "61", "57"}) {
    EXPECT_EQ(params[key], defaults[key]) << key;
  }
  // Guided mirror at start-up: the style scales carry the defaults, the
  // live weight is parked.
  EXPECT_TRUE(c.mirrorGuided());
  // The scales were moved to 0.5 and 0.25 above and return to -0.7. The live weight shows 0.0
  // because guided mode holds it there; its own start-up value of 0.1 comes back in classic mode.
  EXPECT_EQ(params["74"], -0.7);
  EXPECT_EQ(params["75"], -0.7);
  EXPECT_EQ(params["73"], 0.0);
  EXPECT_EQ(params["0"], 1.0);  // not the command line's 2.0
}

TEST_F(ControllerParams, StyleTweaksResetToZero) {
  TamborilController& c = make();
  c.applyParam(59, 3);
  c.applyParam(60, 4);
  c.applyParam(61, 5);
  c.resetStyleTweaks();
  EXPECT_EQ(processor().style_variant_.load(), 0);
  EXPECT_EQ(processor().style_sub_variant_.load(), 0);
  EXPECT_EQ(processor().style_sub_sub_variant_.load(), 0);
}

TEST(ControllerRoles, RoleNamesToTargetRole) {
  // A braced {"bass"} builds a one-element array, while json("bass") is a plain string and json()
  // is null; neither of those is an array, so both give -1. Order and repeats do not matter,
  // unknown entries are skipped, and names are case-sensitive. The codes are an enumeration, not a
  // bit mask: other alone is 2, bass with other is 4.
  const std::pair<json, int> rows[] = {
      {json::array(), -1},
      {{"bass"}, 0},
      {{"drums"}, 1},
      {{"bass", "drums"}, 3},
      {{"other"}, 2},
      {{"bass", "other"}, 4},
      {{"drums", "other"}, 5},
      {{"bass", "drums", "other"}, 6},
      {{"other", "bass", "bass"}, 4},
      {{"vocals", 5, nullptr, "drums"}, 1},
      {{"Bass"}, -1},
      {json("bass"), -1},
      {json(), -1},
  };
  for (const auto& [roles, expected] : rows) EXPECT_EQ(targetRoleForRoles(roles), expected) << roles;
}

TEST(ControllerRoles, TargetRoleToRoleNamesAndBack) {
  const std::pair<int, json> rows[] = {
      {-2, json::array()},    {-1, json::array()},     {0, {"bass"}},
      {1, {"drums"}},         {2, {"other"}},          {3, {"bass", "drums"}},
      {4, {"bass", "other"}}, {5, {"drums", "other"}}, {6, {"bass", "drums", "other"}},
      {7, json::array()},     {1000, json::array()},
  };
  for (const auto& [role, names] : rows) {
    EXPECT_EQ(rolesForTargetRole(role), names) << role;
    // Codes outside -1 to 6 give an empty array, and an empty array gives -1, so only codes inside
    // the range survive the round trip.
    if (role >= -1 && role <= 6) {
      EXPECT_EQ(targetRoleForRoles(names), role);
    }
  }
}

TEST_F(ControllerParams, TargetRoleRemembersTheLastNonEmptyRoles) {
  TamborilController& c = make();
  c.applyParam(57, 3);
  EXPECT_EQ(c.lastRoles(), json({"bass", "drums"}));
  // -1 stands for no role. The slow state reports that at once, while lastRoles keeps bass and
  // drums and so cannot be derived from the current role.
  c.applyParam(57, -1);
  EXPECT_EQ(c.lastRoles(), json({"bass", "drums"}));
  EXPECT_EQ(c.slowState()["roles"], json::array());
}

TEST_F(ControllerParams, MirrorAmountInBothModes) {
  TamborilController& c = make();
  ASSERT_TRUE(c.mirrorGuided());  // mode 1 and guidance assumed until a model says otherwise
  // In guided mode the amount drives both style scales, 0.25 giving -0.5 on each, and the live
  // weight is held at 0. In classic mode below, the same amount goes unchanged to the live weight
  // and the scales are held at 0.
  c.setMirror(0.25f);
  EXPECT_EQ(processor().coarse_style_.load(), -0.5f);
  EXPECT_EQ(processor().fine_style_.load(), -0.5f);
  EXPECT_EQ(processor().live_input_style_.load(), 0.0f);
  EXPECT_TRUE(processor().logit_guidance_enabled_.load());

  c.applyParam(79, 0);
  EXPECT_FALSE(c.mirrorGuided());
  EXPECT_FALSE(processor().logit_guidance_enabled_.load());
  c.setMirror(0.25f);
  EXPECT_EQ(processor().live_input_style_.load(), 0.25f);
  EXPECT_EQ(processor().coarse_style_.load(), 0.0f);
  EXPECT_EQ(processor().fine_style_.load(), 0.0f);
  c.setMirror(3.0f);
  EXPECT_EQ(processor().live_input_style_.load(), 1.0f);
}

TEST_F(ControllerParams, SwitchingModesRestoresEachModesValues) {
  TamborilController& c = make();
  c.setStyle(74, 0.3f);
  c.setStyle(75, -0.2f);
  c.applyParam(79, 0);  // to classic: the start-up live weight comes back
  EXPECT_EQ(processor().live_input_style_.load(), 0.1f);
  c.setMirror(0.6f);
  // Classic: the style scales are held, not shown.
  c.setCoarseStyle(0.8f, 0.7f);
  // paramsState shows what is in effect, 0.0 in classic mode, whereas coarseStyle returns the
  // value held for guided mode.
  EXPECT_EQ(c.paramsState()["74"], 0.0);
  EXPECT_EQ(c.coarseStyle(), 0.8f);
  c.setCoarseStyle(0.3f, -0.2f);
  c.applyParam(79, 1);  // to guided
  EXPECT_EQ(processor().coarse_style_.load(), 0.3f);
  EXPECT_EQ(processor().fine_style_.load(), -0.2f);
  EXPECT_EQ(processor().live_input_style_.load(), 0.0f);
  c.applyParam(79, 0);  // and back
  // The 0.6 survived guided mode, during which the processor's own live weight was 0, so the
  // controller has to keep each mode's values apart from what the processor holds.
  EXPECT_EQ(processor().live_input_style_.load(), 0.6f);
  c.applyParam(79, 1);
  EXPECT_EQ(processor().coarse_style_.load(), 0.3f);
  EXPECT_EQ(processor().fine_style_.load(), -0.2f);
}

TEST_F(ControllerParams, LinkingAveragesAndMovesBothScales) {
  TamborilController& c = make();
  c.setStyle(74, 0.3f);
  c.setStyle(75, -0.2f);
  // Linking first brings the scales together at their mean, (0.3 + -0.2) / 2 = 0.05; from then on
  // setting either one sets both. The mean is computed in floats and may be off in the last bits,
  // hence EXPECT_FLOAT_EQ, while the later values are passed on as given.
  c.applyParam(80, 1);
  EXPECT_FLOAT_EQ(processor().coarse_style_.load(), 0.05f);
  EXPECT_FLOAT_EQ(processor().fine_style_.load(), 0.05f);
  c.setStyle(75, 0.4f);
  EXPECT_EQ(processor().coarse_style_.load(), 0.4f);
  EXPECT_EQ(processor().fine_style_.load(), 0.4f);
  c.applyParam(80, 0);
  c.setStyle(74, -1.5f);  // clamped
  EXPECT_EQ(processor().coarse_style_.load(), -1.0f);
  EXPECT_EQ(processor().fine_style_.load(), 0.4f);
}

TEST(ControllerVerdelSettings, KeyTable) {
  struct Row {
    int address;
    const char* key;  // nullptr: none
    bool is_bool;
    bool persisted;
  };
  // The rows fit a pattern: from 13 on, each prompt takes three addresses for x, y and exists, so
  // prompt 5 starts at 13 + 3 * 5 = 28 and ends at 30. Having a key does not mean being saved:
  // cursor, prompt and bypass entries have one but are not persisted.
  const Row rows[] = {
      {0, "temperature", false, true},   {1, "topk", false, true},
      {2, nullptr, false, false},        {3, "cfgtonalis", false, true},
      {4, "cfgnotes", false, true},      {5, "volume", false, true},
      {6, "mute", true, true},           {7, "unmaskwidth", false, true},
      {8, "buffersize", false, true},    {9, "latencycomp", true, true},
      {10, "cursor_x", false, false},    {11, "cursor_y", false, false},
      {12, "falloff", false, false},     {13, "prompt0_x", false, false},
      {14, "prompt0_y", false, false},   {15, "prompt0_exists", true, false},
      {28, "prompt5_x", false, false},   {30, "prompt5_exists", true, false},
      {31, "resetstate", true, false},   {32, "bypass", true, false},
      {33, "pca_coeff_0", false, false}, {38, "pca_coeff_5", false, false},
      {39, "drumless", true, true},      {40, nullptr, false, false},
      {44, nullptr, false, false},       {45, "midigate", true, false},
      {46, "onsetmode", true, false},    {47, "seedrotation", false, false},
      {48, "cfgdrums", false, true},     {49, nullptr, false, false},
      {-1, nullptr, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const auto key = VerdelSettings::paramKeyForAddress(row.address);
    EXPECT_EQ(key.has_value(), row.key != nullptr);
    if (row.key && key) {
      EXPECT_EQ(*key, row.key);
    }
    EXPECT_EQ(VerdelSettings::paramIsBool(row.address), row.is_bool);
    EXPECT_EQ(VerdelSettings::shouldPersistParam(row.address), row.persisted);
  }
  // Address and prefix decide together: address 0 is session-only for Sarabel but not for
  // Tamboril, and for Orvex address 1 is but 3 is not.
  EXPECT_TRUE(VerdelSettings::isSessionOnlyParam(0, "Sarabel"));
  EXPECT_TRUE(VerdelSettings::isSessionOnlyParam(1, "Orvex"));
  EXPECT_FALSE(VerdelSettings::isSessionOnlyParam(3, "Orvex"));
  EXPECT_FALSE(VerdelSettings::isSessionOnlyParam(0, "Tamboril"));
  // The key is the prefix, then _Param_, then the parameter's key. The controller tests read saved
  // values under the same names, so changing this form would leave existing settings files unread.
  EXPECT_EQ(VerdelSettings::defaultsKeyForParamKey("mirrormode", "Tamboril"), "Tamboril_Param_mirrormode");
}

TEST(ControllerVerdelSettings, SaveAndReadNeedKeyAndPrefix) {
  tamboril::testing::TempDir dir;
  platform::Settings settings(dir / "s.json");
  VerdelSettings::saveParamValue(settings, 0.5f, "volume", "");
  VerdelSettings::saveParamValue(settings, 0.5f, "", "Quillon");
  EXPECT_EQ(settings.get_dictionary("x"), json());
  EXPECT_FALSE(VerdelSettings::savedParamValueForKey(settings, "volume", "Quillon"));
  VerdelSettings::saveParamValue(settings, 0.5f, "volume", "Quillon");
  EXPECT_EQ(VerdelSettings::savedParamValueForKey(settings, "volume", "Quillon"), 0.5f);
  EXPECT_FALSE(VerdelSettings::savedParamValueForKey(settings, "volume", ""));
  settings.set_string("Quillon_Param_mute", "yes");
  EXPECT_FALSE(VerdelSettings::savedParamValueForKey(settings, "mute", "Quillon"));
  // 1e300 is a valid double but lies beyond the float range, where a plain cast is undefined in
  // C++. The read has to clamp, which gives the largest float and not infinity.
  settings.set_double("Quillon_Param_topk", 1e300);
  EXPECT_EQ(VerdelSettings::savedParamValueForKey(settings, "topk", "Quillon"), std::numeric_limits<float>::max());
}

class ControllerEngineOperations : public ControllerFixture {};

TEST_F(ControllerEngineOperations, ApplyAndReadBackOnTheEngineAndTheHost) {
  processor();  // the process's first streams are the processor's
  VerdelEngineHost host;
  platform::Settings& s = *settings_;
  // Several values need converting: 50.7 becomes top-k 50, 3.9 becomes an unmask width of 3, and
  // 0.6 switches drumless and onset mode on. readParamFromEngine returns the converted values.
  VerdelSettings::applyParamToEngine(&host, 0, 0.9f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 1, 50.7f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 3, 2.5f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 4, 1.5f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 7, 3.9f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 39, 0.6f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 46, 0.6f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 48, 3.0f, "Quillon", s);
  EXPECT_FLOAT_EQ(host.engine.get_temperature(), 0.9f);
  EXPECT_EQ(host.engine.get_top_k(), 50);
  EXPECT_FLOAT_EQ(host.engine.get_cfg_tonalis(), 2.5f);
  EXPECT_FLOAT_EQ(host.engine.get_cfg_notes(), 1.5f);
  EXPECT_EQ(host.engine.get_unmask_width(), 3);
  EXPECT_TRUE(host.engine.get_drumless());
  EXPECT_EQ(host.engine.get_onset_mode(), 1);
  EXPECT_FLOAT_EQ(host.engine.get_cfg_drums(), 3.0f);
  for (const auto& [address, value] : std::vector<std::pair<int, float>>{
           {0, 0.9f}, {1, 50}, {3, 2.5f}, {4, 1.5f}, {7, 3}, {39, 1}, {46, 1}, {48, 3}}) {
    EXPECT_FLOAT_EQ(VerdelSettings::readParamFromEngine(&host, address), value) << address;
  }
  // Persisted addresses are saved under their keys.
  EXPECT_EQ(VerdelSettings::savedParamValueForKey(s, "temperature", "Quillon"), 0.9f);
  // The settings keep 0.6 as it was passed in, although the engine holds it as true and reads back
  // as 1. The controller's own parameters, by contrast, are saved after conversion.
  EXPECT_EQ(VerdelSettings::savedParamValueForKey(s, "drumless", "Quillon"), 0.6f);
  EXPECT_FALSE(VerdelSettings::savedParamValueForKey(s, "onsetmode", "Quillon"));

  // Host values.
  VerdelSettings::applyParamToEngine(&host, 5, 0.3f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 6, 1.0f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 9, 0.4f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 32, 1.0f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 45, 1.0f, "Quillon", s);
  EXPECT_FLOAT_EQ(host.volume, 0.3f);
  EXPECT_TRUE(host.mute);
  EXPECT_FALSE(host.latency_compensation);
  EXPECT_TRUE(host.bypass);
  EXPECT_TRUE(host.midi_gate);
  EXPECT_EQ(VerdelSettings::readParamFromEngine(&host, 6), 1.0f);
  EXPECT_EQ(VerdelSettings::readParamFromEngine(&host, 9), 0.0f);

  // Address 8 carries an index, not a size. The value is rounded to the nearest index, and 0, 1
  // and 2 stand for 2048, 4096 and 8192, so 0.49 is still 2048 and 0.5 already 4096.
  const std::pair<float, int> sizes[] = {{0.0f, 2048}, {0.49f, 2048}, {0.5f, 4096}, {1.49f, 4096}, {1.5f, 8192}};
  for (const auto& [value, size] : sizes) {
    VerdelSettings::applyParamToEngine(&host, 8, value, "Quillon", s);
    EXPECT_EQ(host.buffer_size, size);
    EXPECT_EQ(host.requested_buffer_size, size);
    EXPECT_EQ(VerdelSettings::readParamFromEngine(&host, 8), size == 2048 ? 0.0f : size == 4096 ? 1.0f : 2.0f);
  }

  // Each of the three writes must raise the counter by one. The array index is the distance from
  // the block's first address: 15 - 10 = 5 in cursor, 35 - 33 = 2 in the coefficients. Address 15
  // keeps 0.75 although the key table calls it a bool.
  const auto changes = host.change_counter.load();
  VerdelSettings::applyParamToEngine(&host, 12, 0.25f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 15, 0.75f, "Quillon", s);
  VerdelSettings::applyParamToEngine(&host, 35, -0.5f, "Quillon", s);
  EXPECT_EQ(host.cursor[2], 0.25f);
  EXPECT_EQ(host.cursor[5], 0.75f);
  EXPECT_EQ(host.pca_coefficients[2], -0.5f);
  EXPECT_EQ(host.change_counter.load(), changes + 3);
  EXPECT_EQ(VerdelSettings::readParamFromEngine(&host, 15), 0.75f);
  EXPECT_EQ(VerdelSettings::readParamFromEngine(&host, 35), -0.5f);

  host.reset_progress = 7;
  VerdelSettings::applyParamToEngine(&host, 31, 1.0f, "Quillon", s);
  EXPECT_EQ(host.reset_request.load(), 1);
  EXPECT_EQ(host.reset_progress, 0);

  EXPECT_EQ(VerdelSettings::readParamFromEngine(&host, 47), 0.0f);
  EXPECT_EQ(VerdelSettings::readParamFromEngine(nullptr, 0), 0.0f);
  VerdelSettings::applyParamToEngine(nullptr, 5, 0.1f, "Quillon", s);  // no host: nothing, nothing saved
  EXPECT_EQ(VerdelSettings::savedParamValueForKey(s, "volume", "Quillon"), 0.3f);
}

TEST_F(ControllerEngineOperations, RestoreAndResetUseSavedValuesAndThePrefixDefaults) {
  // Called for its effect alone: the processor must create its streams before a VerdelEngineHost
  // exists, as in the test above.
  processor();
  platform::Settings& s = *settings_;
  {
    VerdelEngineHost host;
    VerdelSettings::saveParamValue(s, 0.7f, "temperature", "Quillon");
    VerdelSettings::saveParamValue(s, 0.5f, "volume", "Quillon");
    // A saved value wins over the prefix's default. Temperature and volume come from the settings,
    // the rest from the defaults, among them cfgdrums, which has no entry until this call writes
    // one.
    VerdelSettings::restoreSavedParams(&host, "Quillon", s);
    EXPECT_FLOAT_EQ(host.engine.get_temperature(), 0.7f);
    EXPECT_EQ(host.engine.get_top_k(), 50);
    EXPECT_FLOAT_EQ(host.engine.get_cfg_tonalis(), 1.6f);
    EXPECT_FLOAT_EQ(host.engine.get_cfg_notes(), 2.4f);
    EXPECT_FLOAT_EQ(host.engine.get_cfg_drums(), 4.0f);
    EXPECT_FLOAT_EQ(host.volume, 0.5f);
    EXPECT_EQ(host.buffer_size, 2048);
    // Every persisted value is now saved.
    EXPECT_EQ(VerdelSettings::savedParamValueForKey(s, "cfgdrums", "Quillon"), 4.0f);
  }
  {
    // Session-only addresses ignore what is saved for the prefix.
    VerdelEngineHost host;
    // Temperature is session-only for Orvex, so the saved 0.7 is passed over for the default 1.1.
    // The entry itself must stay at 0.7: the restore may not write the session value over it.
    VerdelSettings::saveParamValue(s, 0.7f, "temperature", "Orvex");
    VerdelSettings::restoreSavedParams(&host, "Orvex", s);
    EXPECT_FLOAT_EQ(host.engine.get_temperature(), 1.1f);
    EXPECT_FLOAT_EQ(host.engine.get_cfg_tonalis(), 5.0f);
    EXPECT_FLOAT_EQ(host.engine.get_cfg_notes(), 0.0f);
    EXPECT_EQ(host.buffer_size, 8192);
    EXPECT_EQ(VerdelSettings::savedParamValueForKey(s, "temperature", "Orvex"), 0.7f);
  }
  {
    VerdelEngineHost host;
    host.volume = 0.9f;
    host.mute = true;
    // Reset and restore differ for this prefix: the restore above gave 5.0 and 0.0 for cfg tonalis
    // and cfg notes, the reset gives 1.6 and 2.4. Volume and mute are moved beforehand so that
    // their return can be seen.
    VerdelSettings::resetDefaultsOnEngine(&host, "Orvex", s);
    EXPECT_FLOAT_EQ(host.engine.get_temperature(), 1.1f);
    EXPECT_EQ(host.engine.get_top_k(), 50);
    EXPECT_FLOAT_EQ(host.engine.get_cfg_tonalis(), 1.6f);
    EXPECT_FLOAT_EQ(host.engine.get_cfg_notes(), 2.4f);
    EXPECT_EQ(host.volume, 0.0f);
    EXPECT_FALSE(host.mute);
    EXPECT_EQ(host.buffer_size, 8192);
    EXPECT_FALSE(host.engine.get_drumless());
    EXPECT_FLOAT_EQ(host.engine.get_cfg_drums(), 4.0f);
  }
}

}  // namespace
}  // namespace tamboril::app
