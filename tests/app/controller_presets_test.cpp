// Presets through the controller, as the page uses them: selecting a factory
// or user preset (the processor's style tokens, the style tweaks, the target
// role, the current prompt), saving the style in force, renaming, deleting
// and reordering user presets (the files, the page's list, the current
// prompt), whether the style can be saved, and the preview of a factory
// preset on the output device in use of the fake backend: its samples, a
// device switch, its end, what stops it and its failures.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "style/mlx_engine.h"
#include "style/mlx_engine_impl.h"
#include "support/audio_file.h"
#include "support/captured_output.h"

namespace tamboril::app {
namespace {

using nlohmann::json;
using testing::ControllerFixture;
using testing::writeText;
namespace fs = std::filesystem;

// Two factory groups: a preset with a preview, one without roles or title
// whose tokens need reading (a code above 1023, a numeric string, a huge
// number), one without tokens, and one whose preview file is not audio.
const char* const kFactoryPresets = R"([
  {"name": "Grooves", "presets": [
    {"id": "alpha", "title": "Alpha", "tokens": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], "roles": ["drums"]},
    {"id": "beta", "tokens": [100, 1025, -1, "7", 1e12, -1, -1, -1, -1, -1, -1, -1]},
    {"id": "hollow", "title": "Hollow", "tokens": []}
  ]},
  {"name": "Broken", "presets": [
    {"id": "noisy", "title": "Noisy", "tokens": [9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9]}
  ]}
])";

constexpr int kPreviewFrames = 4800;  // 0.1 s at 48 kHz

// A ramp that repeats every 480 frames, with a different sign and height per channel so that
// swapped channels are noticed. The + 1 keeps every sample away from zero, so a zero in the output
// can only be silence: on the left, frame 0 gives 0.25 / 480, frame 479 gives 0.25, and frame 480
// starts over.
float previewSample(int frame, int channel) {
  return (channel == 0 ? 0.25f : -0.5f) * static_cast<float>((frame % 480) + 1) / 480.0f;
}

void writePreview(const std::string& path) {
  tamboril::testing::write_audio_file(path, 48000, 2, kPreviewFrames, previewSample);
}

json readJson(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
}

class ControllerPresets : public ControllerFixture {
 protected:
  // The base fixture goes first because base_ and home_ come from it, and the bundle has to be
  // complete before a test calls make(). The user folder is only named here, not created: one test
  // checks that a refused save leaves it absent, and another puts a file in its place.
  void SetUp() override {
    ControllerFixture::SetUp();
    bundle_ = base_ / "bundle";
    ::setenv("TAMBORIL_BUNDLE_DIR", bundle_.c_str(), 1);
    writeText(bundle_ + "/presets/presets.json", kFactoryPresets);
    writePreview(bundle_ + "/presets/alpha.wav");
    writeText(bundle_ + "/presets/noisy.wav", "this is not audio");
    user_ = home_ + "/tamboril_presets";
    ::testing::internal::CaptureStdout();  // the processor's token lines
  }
  // An engine installed by a test is taken out while the fixture still stands. The stdout capture
  // has to be ended even though its text is thrown away, because GoogleTest allows only one
  // capture at a time and the next SetUp starts its own.
  void TearDown() override {
    setEngine(nullptr);
    ControllerFixture::TearDown();
    ::unsetenv("TAMBORIL_BUNDLE_DIR");
    ::testing::internal::GetCapturedStdout();
  }

  // The processor's style engine (tests install one to set its status).
  static void setEngine(std::shared_ptr<quillon::core::MLXEngine> engine) {
    std::lock_guard<std::mutex> lock(processor().tonalis_engine_mutex_);
    processor().tonalis_engine_ = std::move(engine);
  }
  // The style in force as a user preset would store it, after the
  // processor took up what was selected (the inference thread's refresh).
  static std::vector<int> presetTokens() {
    processor().update_tonalis_tokens();
    return processor().get_preset_tokens();
  }
  static void useStyle(const std::vector<int>& tokens) {
    // Goes straight to the processor, so no preset is selected through the controller. The second
    // call stands in for the refresh on the inference thread; without it the tokens would be set
    // but not yet in force.
    processor().set_style_tokens(tokens);
    processor().update_tonalis_tokens();
  }

  // The page's list: the user group's summaries.
  json userGroup() const {
    const json list = page_->current("promptPresets");
    // The user group is the last in the list. With no list on the page the result is a null json,
    // which iterates as empty, so userTitles then returns no titles.
    return list.is_array() && !list.empty() ? list.back()["presets"] : json();
  }
  std::vector<std::string> userTitles() const {
    std::vector<std::string> titles;
    for (const json& s : userGroup()) titles.push_back(s["title"]);
    return titles;
  }
  // Posts "savePreset" and returns the new id ("" when none was announced).
  std::string save(const std::string& title) {
    const size_t before = page_->events("presetSaved").size();
    post({{"type", "savePreset"}, {"title", title}});
    const auto saved = page_->events("presetSaved");
    return saved.size() > before ? saved.back().get<std::string>() : std::string();
  }
  // The user folder's file names, sorted.
  std::vector<std::string> userFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload turns a missing folder into an empty range instead of an exception.
    // Directory order is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(user_, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  json order() const { return readJson(user_ + "/.order.json"); }

  std::string bundle_, user_;
};

TEST_F(ControllerPresets, SelectingAppliesTokensResetsTweaksSetsTheRoleAndThePrompt) {
  writeText(user_ + "/my-own.json", R"({"title":"Mine","tokens":[40,41,42,-1,-1,-1,-1,-1,-1,-1,-1,-1],)"
                                    R"("roles":["other","bass","bass","kazoo"],"created":5})");
  writeText(user_ + "/.hidden.json", R"({"title":"Hidden","tokens":[1,1,1,1,1,1,1,1,1,1,1,1]})");
  writeText(user_ + "/no-tokens.json", R"({"title":"No tokens"})");
  TamborilController& c = make();
  const std::vector<int> masked(12, -1);
  struct Row {
    json id;
    std::vector<int> tokens;  // empty: nothing is applied
    int role;
    json prompt;
  };
  // beta has neither title nor roles, so its id serves as the name and all three roles apply,
  // which is code 6. Its 1025 wraps to 1025 - 1024 = 1. In my-own the repeated bass and the
  // unknown kazoo drop out, leaving code 4. The path in a later row leads to a real preset file
  // and must still be refused, since an id is not a path.
  const std::vector<Row> rows = {
      {"alpha",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       1,
       {{"kind", "preset"}, {"name", "Alpha"}, {"id", "alpha"}, {"roles", {"drums"}}}},
      // Codes wrap at 1024, a numeric string is read, a huge number is clamped.
      {"beta",
       {100, 1, -1, 7, 1023, -1, -1, -1, -1, -1, -1, -1},
       6,
       {{"kind", "preset"}, {"name", "beta"}, {"id", "beta"}, {"roles", {"bass", "drums", "other"}}}},
      {"my-own",
       {40, 41, 42, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       4,
       {{"kind", "preset"}, {"name", "Mine"}, {"id", "my-own"}, {"roles", {"bass", "other"}}}},
      {"hollow", {}, 0, nullptr},
      {"missing", {}, 0, nullptr},
      {".hidden", {}, 0, nullptr},
      {"no-tokens", {}, 0, nullptr},
      {"../tamboril_presets/my-own", {}, 0, nullptr},
      {42, {}, 0, nullptr},
      {nullptr, {}, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id.dump());
    // Puts style, tweaks and role into a known state, so that both a change and the lack of one
    // can be seen. Without it, a row that applies nothing would show what the row before it left.
    useStyle(masked);
    c.applyParam(59, 5);
    c.applyParam(60, 6);
    c.applyParam(61, 7);
    c.applyParam(57, 0);
    const json prompt_before = c.currentPrompt();
    page_->clear();
    json message = {{"type", "selectPreset"}};
    if (!row.id.is_null()) message["id"] = row.id;
    post(message);
    if (row.tokens.empty()) {
      EXPECT_EQ(presetTokens(), masked);
      EXPECT_EQ(processor().style_variant_.load(), 5);
      EXPECT_EQ(processor().style_sub_sub_variant_.load(), 7);
      EXPECT_EQ(processor().target_role_.load(), 0);
      EXPECT_EQ(c.currentPrompt(), prompt_before);
      continue;
    }
    EXPECT_EQ(presetTokens(), row.tokens);
    EXPECT_EQ(processor().style_variant_.load(), 0);
    EXPECT_EQ(processor().style_sub_variant_.load(), 0);
    EXPECT_EQ(processor().style_sub_sub_variant_.load(), 0);
    EXPECT_EQ(processor().target_role_.load(), row.role);
    EXPECT_EQ(c.currentPrompt(), row.prompt);
    // The page hears of it in the slow state that follows the message.
    ASSERT_EQ(page_->slowStates().size(), 1u);
    const json state = page_->slowStates()[0];
    EXPECT_EQ(state["currentPrompt"], row.prompt);
    EXPECT_EQ(state["roles"], row.prompt["roles"]);
    EXPECT_EQ(state["params"]["57"], row.role);
    EXPECT_EQ(state["params"]["61"], 0);
  }
}

TEST_F(ControllerPresets, TheListGoesToTheReadyPageWithFactoryGroupsThenTheUserGroup) {
  writeText(user_ + "/my-own.json", R"({"title":"Mine","tokens":[1],"created":5})");
  make();
  post({{"type", "uiReady"}});
  queue_->drain();
  const json list = page_->current("promptPresets");
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(list[0]["name"], "Grooves");
  EXPECT_EQ(list[0]["user"], false);
  EXPECT_EQ(list[0]["presets"][0],
            (json{{"id", "alpha"}, {"title", "Alpha"}, {"hasPreview", true}, {"roles", {"drums"}}}));
  EXPECT_EQ(list[0]["presets"][1],
            (json{{"id", "beta"}, {"title", "beta"}, {"hasPreview", false}, {"roles", {"bass", "drums", "other"}}}));
  // hasPreview tells only that the file is there. noisy.wav holds plain text and still counts; its
  // failure shows when it is played, as the last test checks.
  EXPECT_EQ(list[1]["presets"][0]["hasPreview"], true);
  EXPECT_EQ(
      list[2],
      (json{{"user", true},
            {"presets",
             {{{"id", "my-own"}, {"title", "Mine"}, {"hasPreview", false}, {"roles", {"bass", "drums", "other"}}}}}}));
}

TEST_F(ControllerPresets, SavingStoresTheStyleInForceThenListsSelectsAndAnnouncesIt) {
  TamborilController& c = make();
  post({{"type", "selectPreset"}, {"id", "alpha"}});
  ASSERT_EQ(presetTokens(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  c.applyParam(61, 3);  // a tweak: levels from the fourth on move
  ASSERT_EQ(presetTokens(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}))
      << "the stored tokens leave out the finest variant";
  // This tweak moves the third level and those after it by its value: with 2, the tokens 3 to 12
  // become 5 to 14 and the first two stay. The preset saved below therefore holds the tweaked
  // style and not alpha's own tokens.
  c.applyParam(60, 2);
  c.applyParam(57, 0);  // bass
  const std::vector<int> tokens = {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  ASSERT_EQ(presetTokens(), tokens);
  page_->clear();

  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string id = save("Night Drive");
  const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_FALSE(id.empty());
  // The id has the form of a version 4 UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b. It also serves as the file name and as the entry in .order.json.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;

  // The file.
  EXPECT_EQ(userFiles(), (std::vector<std::string>{".order.json", id + ".json"}));
  const json file = readJson(user_ + "/" + id + ".json");
  EXPECT_EQ(file["title"], "Night Drive");
  EXPECT_EQ(file["tokens"], json(tokens));
  EXPECT_EQ(file["roles"], json({"bass"}));
  ASSERT_TRUE(file["created"].is_number_float()) << file;
  EXPECT_GE(file["created"].get<double>(), before - 1);
  EXPECT_LE(file["created"].get<double>(), after + 1);
  EXPECT_EQ(order(), json({id}));

  // The list, then the selection, then the announcement.
  EXPECT_EQ(userGroup(), (json{{{"id", id}, {"title", "Night Drive"}, {"hasPreview", false}, {"roles", {"bass"}}}}));
  const std::vector<std::string> sequence = page_->sequence();
  // The list has to arrive before the event, so that the page already knows the preset whose id is
  // announced. If the list were never sent, list_at would be the end of the sequence and the
  // comparison would fail.
  const auto list_at = std::find(sequence.begin(), sequence.end(), "state:promptPresets");
  const auto event_at = std::find(sequence.begin(), sequence.end(), "event:presetSaved");
  EXPECT_LT(list_at, event_at);
  const json prompt = {{"kind", "preset"}, {"name", "Night Drive"}, {"id", id}, {"roles", {"bass"}}};
  EXPECT_EQ(c.currentPrompt(), prompt);
  EXPECT_EQ(page_->slowStates().back()["currentPrompt"], prompt);
  // Selecting the new preset reset the tweaks; its tokens are the base now.
  EXPECT_EQ(processor().style_sub_variant_.load(), 0);
  // The tokens read as before the save although the tweak went from 2 to 0, because the shift is
  // now part of what is stored. Had the tweak stayed at 2, it would count twice and the third
  // token would be 7.
  EXPECT_EQ(presetTokens(), tokens);

  // A second one lands after it.
  const std::string second = save("Second");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(order(), json({id, second}));
  EXPECT_EQ(userTitles(), (std::vector<std::string>{"Night Drive", "Second"}));
}

TEST_F(ControllerPresets, AFullyMaskedStyleIsNotSavedAndNothingIsSaid) {
  TamborilController& c = make();
  // -1 marks a masked level, so this style has nothing to store. The refusal must come before the
  // user folder is created, and it is silent: no event, no error and no new list.
  useStyle(std::vector<int>(12, -1));
  EXPECT_FALSE(c.presetSaveable());
  page_->clear();
  EXPECT_EQ(save("Nothing"), "");
  EXPECT_FALSE(fs::exists(user_));
  EXPECT_TRUE(page_->events("presetSaved").empty());
  EXPECT_TRUE(page_->events("error").empty());
  EXPECT_TRUE(page_->stateValues("promptPresets").empty());
}

TEST_F(ControllerPresets, AFailedSaveIsAPresetErrorOnThePage) {
  // A plain file under the folder's name makes creating the folder fail whatever the permissions,
  // so the test also works when run as root.
  writeText(user_, "a file where the folder should be");
  TamborilController& c = make();
  post({{"type", "selectPreset"}, {"id", "alpha"}});
  // Called for its refresh alone. Until that runs, alpha's tokens are selected but not in force,
  // and the save could be refused as fully masked, without the error this test expects.
  presetTokens();
  page_->clear();
  EXPECT_EQ(save("Lost"), "");
  const std::string message = "Couldn't save the preset to " + user_;
  EXPECT_EQ(page_->events("error"), std::vector<json>{json({{"kind", "preset"}, {"message", message}})});
  EXPECT_EQ(page_->slowStates().back()["error"], message);
  EXPECT_EQ(c.currentPrompt()["id"], "alpha");
  EXPECT_TRUE(page_->stateValues("promptPresets").empty());
}

TEST_F(ControllerPresets, RenameAndDeleteFollowTheCurrentPrompt) {
  TamborilController& c = make();
  useStyle({7, 7, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1});
  const std::string first = save("First");
  const std::string second = save("Second");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const json created = readJson(user_ + "/" + first + ".json")["created"];
  ASSERT_EQ(c.currentPrompt()["id"], second);

  struct Step {
    const char* what;
    json message;
    std::vector<std::string> titles;  // the list pushed after it; empty: no push
    json prompt_name;                 // the current prompt's "name"
    const char* prompt_kind;
  };
  // The steps build on each other and cannot be reordered: the second preset is renamed, then
  // deleted, and only then counts as missing. Deleting the current preset turns the prompt into an
  // unsaved one that keeps the last name, Dos. The path in the last step leads to the first
  // preset's real file, which must still exist afterwards.
  const std::vector<Step> steps = {
      {"rename another preset",
       {{"type", "renamePreset"}, {"id", first}, {"title", "Uno"}},
       {"Uno", "Second"},
       "Second",
       "preset"},
      {"rename the current one",
       {{"type", "renamePreset"}, {"id", second}, {"title", "Dos"}},
       {"Uno", "Dos"},
       "Dos",
       "preset"},
      {"rename a factory preset", {{"type", "renamePreset"}, {"id", "alpha"}, {"title", "X"}}, {}, "Dos", "preset"},
      {"rename without an id", {{"type", "renamePreset"}, {"title", "X"}}, {}, "Dos", "preset"},
      {"delete the current one", {{"type", "deletePreset"}, {"id", second}}, {"Uno"}, "Dos", "unsaved"},
      {"delete a missing one", {{"type", "deletePreset"}, {"id", second}}, {}, "Dos", "unsaved"},
      {"delete outside the folder",
       {{"type", "deletePreset"}, {"id", "../tamboril_presets/" + first}},
       {},
       "Dos",
       "unsaved"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    page_->clear();
    post(step.message);
    if (step.titles.empty()) {
      EXPECT_TRUE(page_->stateValues("promptPresets").empty());
    } else {
      EXPECT_EQ(userTitles(), step.titles);
    }
    EXPECT_EQ(c.currentPrompt()["name"], step.prompt_name);
    EXPECT_EQ(c.currentPrompt()["kind"], step.prompt_kind);
  }
  // The unsaved prompt keeps only the name.
  EXPECT_EQ(c.currentPrompt(), (json{{"kind", "unsaved"}, {"name", "Dos"}}));
  // The renamed file kept its other keys.
  const json file = readJson(user_ + "/" + first + ".json");
  EXPECT_EQ(file["title"], "Uno");
  EXPECT_EQ(file["created"], created);
  EXPECT_EQ(file["tokens"], json({7, 7, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(userFiles(), (std::vector<std::string>{".order.json", first + ".json"}));
  EXPECT_EQ(order(), json({first}));

  // Deleting a preset that is not the current one leaves the prompt alone.
  post({{"type", "deletePreset"}, {"id", first}});
  EXPECT_EQ(c.currentPrompt(), (json{{"kind", "unsaved"}, {"name", "Dos"}}));
  EXPECT_EQ(userGroup(), json::array());
}

TEST_F(ControllerPresets, ReorderTakesKnownIdsOnceThenTheRestInTheirOrder) {
  make();
  useStyle({1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1});
  // Declarators in one statement are initialised from left to right, so the presets are saved in
  // the order A, B, C. Here c is the third id, not the controller as in the other tests.
  const std::string a = save("A"), b = save("B"), c = save("C");
  ASSERT_EQ(userTitles(), (std::vector<std::string>{"A", "B", "C"}));
  struct Row {
    json ids;
    std::vector<std::string> titles;
  };
  // Each row starts from the order the one before it left. In the first, the unknown id, the
  // repeat and the number drop out, C and A lead, and B follows because it was not named. From C,
  // A, B, naming only B gives B, C, A. In the last row the factory id is skipped.
  const std::vector<Row> rows = {
      {{"missing", c, c, a, 42}, {"C", "A", "B"}},
      {json::array(), {"C", "A", "B"}},
      {{b}, {"B", "C", "A"}},
      {{"alpha", a, b, c}, {"A", "B", "C"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ids.dump());
    page_->clear();
    post({{"type", "reorderPresets"}, {"ids", row.ids}});
    EXPECT_EQ(userTitles(), row.titles);
    std::vector<std::string> titles;
    // Follows the ids in .order.json to the preset files and reads their titles, so the order on
    // disk is checked by itself and not only what the page shows.
    for (const json& id : order()) titles.push_back(readJson(user_ + "/" + id.get<std::string>() + ".json")["title"]);
    EXPECT_EQ(titles, row.titles);
  }
  // Not an array: handled, nothing changes.
  page_->clear();
  post({{"type", "reorderPresets"}, {"ids", "C"}});
  EXPECT_TRUE(page_->stateValues("promptPresets").empty());
}

TEST_F(ControllerPresets, SaveableWhileTheTextEncoderIsNotBusyAndSomeLevelIsSet) {
  TamborilController& c = make();
  struct Row {
    std::vector<int> tokens;
    int encoder_status;  // -1: no style engine
    bool saveable;
  };
  const std::vector<int> masked(12, -1);
  const std::vector<int> one = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0};
  // Status 1 is the one that blocks saving; 0, 2 and 3 do not, nor does having no engine. A level
  // must be set as well: the style in one sets just the last level, to 0, which is a valid code
  // and differs from the masked -1.
  const std::vector<Row> rows = {
      {masked, -1, false}, {one, -1, true}, {one, 0, true},     {one, 1, false},
      {one, 2, true},      {one, 3, true},  {masked, 2, false}, {masked, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "status " << row.encoder_status << ", tokens[11] " << row.tokens[11]);
    setEngine(nullptr);
    useStyle(row.tokens);
    if (row.encoder_status >= 0) {
      auto engine = std::make_shared<quillon::core::MLXEngine>();
      quillon::core::MLXEngine::Impl::of(*engine).text_encoder_status_.store(row.encoder_status);
      setEngine(engine);
    }
    EXPECT_EQ(c.presetSaveable(), row.saveable);
  }
  // The page is told only while a model runs.
  c.sendSlowState();
  EXPECT_EQ(page_->slowStates().back()["presetSaveable"], false);
}

// ---- Preview ---------------------------------------------------------------------------

class ControllerPreview : public ControllerPresets {
 protected:
  // Pulls `frames` frames from the output opened last (the preview's).
  void render(size_t frames, std::vector<float>* left = nullptr, std::vector<float>* right = nullptr) {
    // Pulls at most 500 frames at a time, as a device would, so 2400 frames take four full blocks
    // and one of 400. The helper returns void because ASSERT_NE needs that, and a failure leaves
    // the helper, not the test that called it.
    std::vector<float> l(500), r(500);
    for (size_t done = 0; done < frames;) {
      const auto n = static_cast<std::uint32_t>(std::min<size_t>(500, frames - done));
      ASSERT_NE(backend_->output, nullptr);
      backend_->output->render(l.data(), r.data(), n, 0);
      if (left) left->insert(left->end(), l.begin(), l.begin() + n);
      if (right) right->insert(right->end(), r.begin(), r.begin() + n);
      done += n;
    }
  }
  // The preview's stream: open on top of the generated output's.
  audio::testing::FakeBackend::Output* previewStream() const {
    return backend_->open_outputs.size() > base_outputs_ ? backend_->output : nullptr;
  }
  TamborilController& start() {
    TamborilController& c = make();
    base_outputs_ = backend_->open_outputs.size();
    c.tick();
    return c;
  }
  json previewing(TamborilController& c) {
    c.tick();
    return page_->current("previewingPreset");
  }
  size_t base_outputs_ = 0;
};

TEST_F(ControllerPreview, PlaysOnTheOutputInUseFollowsADeviceSwitchAndEndsByItself) {
  TamborilController& c = start();
  post({{"type", "playPreview"}, {"id", "alpha"}});
  ASSERT_NE(previewStream(), nullptr);
  EXPECT_EQ(previewStream()->device.uid, "speakers");
  EXPECT_TRUE(previewStream()->is_running);
  EXPECT_EQ(previewing(c), "alpha");

  // The first half on the speakers, the second on HDMI, without a gap.
  std::vector<float> left, right;
  render(kPreviewFrames / 2, &left, &right);
  post({{"type", "setOutputDevice"}, {"id", 4}});
  ASSERT_NE(previewStream(), nullptr);
  EXPECT_EQ(previewStream()->device.uid, "hdmi");
  EXPECT_EQ(previewing(c), "alpha");
  render(kPreviewFrames / 2 + 100, &left, &right);
  for (int i = 0; i < kPreviewFrames; ++i) {
    ASSERT_EQ(left[i], previewSample(i, 0)) << i;
    ASSERT_EQ(right[i], previewSample(i, 1)) << i;
  }
  // The frames past the end must be silent. This also proves that the position was kept: the
  // switch falls on frame 2400, five whole ramps of 480, so a preview started over on HDMI would
  // match the loop above but would still be sounding here.
  EXPECT_EQ(left.back(), 0.0f);

  // Ended by itself: gone from the page at the next tick.
  EXPECT_EQ(previewing(c), nullptr);
  EXPECT_EQ(page_->stateValues("previewingPreset").back(), nullptr);
}

TEST_F(ControllerPreview, StoppedByTheUserByPlayByAnotherPreviewByNoOutputAndAtShutdown) {
  TamborilController& c = start();
  struct Row {
    const char* what;
    std::function<void()> stop;
  };
  const std::vector<Row> rows = {
      {"stopPreview",
       [&] {
         post({{"type", "stopPreview"}});
       }},
      {"play",
       [&] {
         post({{"type", "togglePlay"}, {"value", true}});
       }},
      {"a preset without a preview",
       [&] {
         post({{"type", "playPreview"}, {"id", "beta"}});
       }},
      {"an unknown id",
       [&] {
         post({{"type", "playPreview"}, {"id", "nothing"}});
       }},
      {"no output device in use",
       [&] {
         // Takes away the speakers, which are in use, and the default device, then routes the
         // preview again. HDMI is still present, but the preview must stop and not move there.
         // Both settings are put back so that the next row can start a preview.
         backend_->outputs = {{4, "hdmi", "HDMI", 2, 48000.0}};
         backend_->default_output.clear();
         c.routePreviewToCurrentOutputDevice();
         backend_->outputs = {{2, "speakers", "Speakers", 2, 48000.0}, {4, "hdmi", "HDMI", 2, 48000.0}};
         backend_->default_output = "speakers";
       }},
      {"shutdown", [&] { c.shutdown(); }},
  };
  // Each row stops play and starts alpha again, because the row before it may have left the output
  // playing. Shutdown has to stay last, since the controller is not used after it; for the same
  // reason the closing tick is skipped there.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    post({{"type", "togglePlay"}, {"value", false}});
    post({{"type", "playPreview"}, {"id", "alpha"}});
    ASSERT_NE(previewStream(), nullptr);
    ASSERT_EQ(previewing(c), "alpha");
    row.stop();
    EXPECT_EQ(previewStream(), nullptr);
    EXPECT_EQ(c.previewingPresetState(), nullptr);
    if (!c.isShutDown()) {
      EXPECT_EQ(previewing(c), nullptr);
    }
  }
}

TEST_F(ControllerPreview, APreviewStopsTheGeneratedOutputFirst) {
  TamborilController& c = start();
  post({{"type", "togglePlay"}, {"value", true}});
  ASSERT_TRUE(c.isPlaying());
  post({{"type", "playPreview"}, {"id", "alpha"}});
  // Play and preview exclude each other in both directions: starting a preview stops play here,
  // and starting play stops a preview in the test above.
  EXPECT_FALSE(c.isPlaying());
  EXPECT_EQ(page_->slowStates().back()["isPlaying"], false);
  EXPECT_EQ(previewing(c), "alpha");
}

TEST_F(ControllerPreview, FailuresAreLoggedAndNothingPlays) {
  TamborilController& c = start();
  struct Row {
    const char* id;
    bool refuse_stream;
    std::string logged;  // the line's beginning
  };
  // The two rows fail at different stages: the first when the file is read, the second when the
  // backend refuses the stream. The first text stops before the reason that follows the colon, so
  // only the beginning of the log is compared; rfind with position 0 can match nowhere else.
  const std::vector<Row> rows = {
      {"noisy", false, "[tamboril] Failed to load preview noisy.wav: "},
      {"alpha", true, "[tamboril] Failed to play preview alpha.wav on device speakers\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    backend_->fail_output_open = row.refuse_stream;
    tamboril::testing::Captured err(true);
    post({{"type", "playPreview"}, {"id", row.id}});
    const std::string logged = err.take();
    EXPECT_EQ(logged.rfind(row.logged, 0), 0u) << logged;
    EXPECT_EQ(previewStream(), nullptr);
    EXPECT_EQ(previewing(c), nullptr);
  }
}

}  // namespace
}  // namespace tamboril::app
