// The preset files: factory list, user presets with their order file, id
// rules, the page list, selection, save, rename and delete, against a
// temporary bundle folder and home folder.
#include "app/preset_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tamboril::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Reads the file as raw bytes, so comparisons also catch whitespace and line-end differences. A
// file that can't be opened gives an empty string rather than an error.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the missing parent folders first, so a name with a slash in it makes its own subfolder.
// The stream is a temporary that closes at the end of the statement, so the text is on file before
// the next line reads it. Existing contents are replaced.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each entry stands for one rule: "deep" occurs in two groups, "kit" has no title or roles,
// "mixed" has repeated, unknown and non-string roles, "roleless" has roles that are no array,
// "broken" has no tokens, the second group has no name, and the last element is no object.
const json kFactory = json::parse(R"([
  {"name": "Grooves", "presets": [
    {"id": "deep", "title": "Deep", "tokens": [1,2,3,4,5,6,7,8,9,10,11,12], "roles": ["bass"]},
    {"id": "kit", "tokens": [5,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1]},
    {"id": "mixed", "title": "Mixed", "tokens": [0], "roles": ["other", "bass", "bass", "kazoo", 3]},
    {"id": "roleless", "title": "Not an array", "tokens": [0], "roles": "drums"},
    {"id": "broken", "title": "No tokens"}
  ]},
  {"presets": [
    {"id": "deep", "title": "Second deep", "tokens": [9]},
    {"id": "pads", "title": "Pads", "tokens": [7], "roles": []}
  ]},
  "not a group"
])");

// A bundle with the factory list above and a home folder, both private to
// the test; the user folder starts absent.
class PresetStoreTest : public ::testing::Test {
 protected:
  // The variable must be set before userPresetsDir() is asked, because the user folder's path is
  // derived from it. Only the path is taken here; nothing creates that folder until a test or the
  // store writes to it.
  PresetStoreTest() {
    factory_ = tmp_ / "bundle/presets";
    fs::create_directories(factory_);
    writeText(factory_ + "/presets.json", kFactory.dump(2));
    setenv("VERDEL_HOME", (tmp_ / "home").c_str(), 1);
    user_ = PresetStore::userPresetsDir();
  }
  // The environment belongs to the whole process, so the variable is removed to keep later tests
  // from inheriting this test's home folder.
  ~PresetStoreTest() override { unsetenv("VERDEL_HOME"); }

  // Takes the file name with its extension, so tests can also place files that are no presets. The
  // first call creates the user folder.
  void userFile(const std::string& name, const std::string& text) { writeText(user_ + "/" + name, text); }
  // Writes a valid preset under an id that is used as a path unchecked, which lets tests plant
  // files for ids the store must refuse. An empty title leaves the key out, so the store has to
  // fall back on the id.
  void userPreset(const std::string& id, double created, const std::string& title = "") {
    json p = {{"tokens", {1, 2, 3}}, {"created", created}};
    if (!title.empty()) p["title"] = title;
    userFile(id + ".json", p.dump());
  }
  // Throws when the order file is absent or malformed, because the empty or broken text doesn't
  // parse; the calling test then fails.
  json orderFile() { return json::parse(readText(PresetStore::userPresetOrderPath())); }

  // Declared before the two paths, so it exists when the constructor body builds them from it.
  testing::TempDir tmp_;
  std::string factory_;
  std::string user_;
};

TEST_F(PresetStoreTest, UserFolderIsInTheHomeFolder) {
  EXPECT_EQ(user_, tmp_ / "home/quillon-v3/tamboril_presets");
  EXPECT_EQ(PresetStore::userPresetOrderPath(), user_ + "/.order.json");
}

TEST_F(PresetStoreTest, UserOrderFollowsTheOrderFileThenCreatedThenNames) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, contents
    const char* order;                                       // nullptr: no order file
    std::vector<std::string> expected;
  };
  // The three contents are equally valid and differ only in their creation time, so the time alone
  // decides the order between them.
  const std::string at100 = R"({"tokens":[1],"created":100})";
  const std::string at200 = R"({"tokens":[1],"created":200})";
  const std::string same = R"({"tokens":[1],"created":5})";
  // Without an order file, times 5, 100 and 200 give b, a, c. With equal times, digits count by
  // value and case is ignored: p2 and p02b (both 2), P3, p10, where plain byte order would give
  // P3, p02b, p10, p2. With the order ["A","bad"], those two come first although bad doesn't
  // parse, then list and notok follow by name, both counting as created at 0.
  const std::vector<Case> cases = {
      {"order file first, the rest appended", {{"A.json", at100}, {"B.json", at200}}, R"(["B"])", {"B", "A"}},
      {"no order file: by created", {{"c.json", at200}, {"a.json", at100}, {"b.json", same}}, nullptr, {"b", "a", "c"}},
      {"equal created keep the natural name order",
       {{"p10.json", same}, {"p2.json", same}, {"P3.json", same}, {"p02b.json", same}},
       nullptr,
       {"p2", "p02b", "P3", "p10"}},
      {"stale and repeated ids are skipped",
       {{"A.json", at100}, {"B.json", at200}},
       R"(["gone","B","B",7,"A"])",
       {"B", "A"}},
      {"an order file that is no array is ignored", {{"A.json", at200}, {"B.json", at100}}, R"({"B":1})", {"B", "A"}},
      {"an unreadable order file is ignored", {{"A.json", at200}, {"B.json", at100}}, "[\"A\"", {"B", "A"}},
      {"invalid files keep their place; created 0 otherwise",
       {{"A.json", at100}, {"bad.json", "not json"}, {"list.json", "[1,2]"}, {"notok.json", R"({"tokens":3})"}},
       R"(["A","bad"])",
       {"A", "bad", "list", "notok"}},
      {"hidden and other files are no presets; the extension's case does not matter",
       {{".hidden.json", at100}, {"notes.txt", at100}, {"UP.JSON", at100}, {"x.json.bak", at100}},
       nullptr,
       {"UP"}},
      {"a created that is not a number counts as 0",
       {{"A.json", at100}, {"S.json", R"({"tokens":[],"created":"9"})"}},
       nullptr,
       {"S", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's presets together with its order file, which would otherwise
    // decide this case's order.
    fs::remove_all(user_);
    for (const auto& [name, text] : c.files) userFile(name, text);
    // A null order leaves the file absent, which is a different case from a file that is present
    // but unusable.
    if (c.order) userFile(".order.json", c.order);
    PresetStore store(factory_);
    EXPECT_EQ(store.orderedUserPresetIds(), c.expected);
  }
}

TEST_F(PresetStoreTest, AbsentUserFolderListsNothing) {
  PresetStore store(factory_);
  EXPECT_TRUE(store.orderedUserPresetIds().empty());
  EXPECT_FALSE(store.writeUserPresetOrder());  // nothing is created by listing or ordering
  EXPECT_FALSE(fs::exists(user_));
}

// Every reorder writes a complete list, whatever was passed in. For [3,null,{"id":"C"},"C"] only
// the last element is a usable id, so C moves to the front and B and A follow in the order they
// already had: C, B, A.
TEST_F(PresetStoreTest, ReorderTakesKnownIdsOnceThenTheRestInCurrentOrder) {
  struct Case {
    const char* what;
    json ids;
    std::vector<std::string> expected;
  };
  // Current order: B (order file), then A (100), C (300).
  const std::vector<Case> cases = {
      {"a missing id, then A twice", json::parse(R"(["missing","A","A"])"), {"A", "B", "C"}},
      {"a full new order", json::parse(R"(["C","A","B"])"), {"C", "A", "B"}},
      {"elements that are not strings are skipped", json::parse(R"([3,null,{"id":"C"},"C"])"), {"C", "B", "A"}},
      {"not an array keeps the current order", json::parse(R"({"ids":["C"]})"), {"B", "A", "C"}},
      {"an empty array keeps the current order", json::array(), {"B", "A", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The call under test rewrites the order file, so each case has to start again from the same
    // files and the same order ["B"].
    fs::remove_all(user_);
    userPreset("A", 100);
    userPreset("C", 300);
    userPreset("B", 200);
    userFile(".order.json", R"(["B"])");
    PresetStore store(factory_);
    // Input that is no array, or an empty one, also counts as success: the current order is then
    // written out in full.
    EXPECT_TRUE(store.reorderUserPresets(c.ids));
    EXPECT_EQ(orderFile(), json(c.expected));
    EXPECT_EQ(store.orderedUserPresetIds(), c.expected);
    EXPECT_EQ(readText(PresetStore::userPresetOrderPath()), json(c.expected).dump());  // compact
  }
}

TEST_F(PresetStoreTest, PromptPresetsListsFactoryGroupsThenTheUserGroup) {
  userPreset("u1", 100, "First");
  userPreset("u2", 200);
  // Text that doesn't parse keeps its id in the user order, but the page list leaves it out.
  userFile("bad.json", "{");
  // One preview file serves both factory entries with the id "deep", since previews are found by
  // id and not by group.
  writeText(factory_ + "/deep.wav", "RIFF");
  PresetStore store(factory_);
  // Entries are resolved by id, so the second "deep" shows the first one's title and roles. Roles
  // that are missing or no array become all three, an empty array stays empty, and "mixed" is
  // reduced to the known roles without repeats. "broken" and the element that is no group are
  // dropped, and a missing group name becomes an empty one.
  const json expected = json::parse(R"([
    {"name": "Grooves", "user": false, "presets": [
      {"id": "deep", "title": "Deep", "hasPreview": true, "roles": ["bass"]},
      {"id": "kit", "title": "kit", "hasPreview": false, "roles": ["bass", "drums", "other"]},
      {"id": "mixed", "title": "Mixed", "hasPreview": false, "roles": ["bass", "other"]},
      {"id": "roleless", "title": "Not an array", "hasPreview": false, "roles": ["bass", "drums", "other"]}
    ]},
    {"name": "", "user": false, "presets": [
      {"id": "deep", "title": "Deep", "hasPreview": true, "roles": ["bass"]},
      {"id": "pads", "title": "Pads", "hasPreview": false, "roles": []}
    ]},
    {"user": true, "presets": [
      {"id": "u1", "title": "First", "hasPreview": false, "roles": ["bass", "drums", "other"]},
      {"id": "u2", "title": "u2", "hasPreview": false, "roles": ["bass", "drums", "other"]}
    ]}
  ])");
  EXPECT_EQ(store.promptPresets(), expected);
}

TEST_F(PresetStoreTest, FactoryListIsReadOnceAndMayBeMissingOrMalformed) {
  {
    PresetStore store(factory_);
    // This call makes the store read the file, so it has to come before the overwrite below. The
    // count is 3 because the raw list still holds the string element that the page list drops.
    ASSERT_EQ(store.factoryPresetGroups().size(), 3u);
    writeText(factory_ + "/presets.json", "[]");
    // Still 3 although the file now holds an empty array: the store answers from what it read
    // first.
    EXPECT_EQ(store.factoryPresetGroups().size(), 3u);
    EXPECT_NE(store.factoryPresetWithId("pads"), nullptr);
  }
  // An empty file, an object instead of an array, and an array cut off before its closing bracket
  // all end up as an empty factory list. The user group is still listed, with no presets in it.
  for (const char* text : {"", "{\"name\":\"x\"}", "[{\"presets\":[{\"id\":\"x\",\"tokens\":[1]}]"}) {
    writeText(factory_ + "/presets.json", text);
    PresetStore store(factory_);
    EXPECT_EQ(store.factoryPresetGroups(), json::array()) << text;
    EXPECT_EQ(store.promptPresets(), json::parse(R"([{"user":true,"presets":[]}])")) << text;
  }
  PresetStore missing(tmp_ / "nowhere");
  EXPECT_EQ(missing.factoryPresetGroups(), json::array());
}

TEST_F(PresetStoreTest, PresetLookupNeedsAnObjectWithATokenArray) {
  userPreset("good", 1);
  // This is valid JSON but no object, so parsing alone doesn't make a file a preset.
  userFile("scalar.json", "12");
  PresetStore store(factory_);
  EXPECT_EQ(store.presetWithId("deep")->at("title"), "Deep");  // the first of two factory "deep"s
  EXPECT_FALSE(store.presetWithId("broken"));
  EXPECT_TRUE(store.presetWithId("good"));
  EXPECT_FALSE(store.presetWithId("scalar"));
  EXPECT_FALSE(store.presetWithId("absent"));
  EXPECT_EQ(store.dirForPresetId("deep"), factory_);
  EXPECT_EQ(store.dirForPresetId("good"), user_);
  // An unknown id gives an empty string, not one of the two folders.
  EXPECT_EQ(store.dirForPresetId("absent"), "");
}

// Ids that must never reach the file system, even where a matching file
// exists, and factory ids, which are never user ids.
TEST_F(PresetStoreTest, RejectedIdsAreNoUserPresets) {
  userPreset("a/b", 1);  // a folder "a" holding b.json
  userPreset(".x", 1);
  userPreset("a", 1);
  writeText(user_ + "/n", "");  // what "n\0b" would name if the path were cut at the NUL
  userPreset(std::string("line\nbreak"), 1);
  userPreset(std::string("tab\tid"), 1);
  userPreset(std::string("del\x7fid"), 1);
  userPreset("deep", 1);  // shadowed by the factory preset
  // This resolves to a file beside the preset folder, which an id pasted into a path unchecked
  // would reach.
  userPreset("../escape", 1);
  // The id with the NUL needs its explicit length of 3; built from the literal alone it would end
  // after "n".
  const std::vector<std::string> rejected = {
      "a/b", ".x", "", std::string("n\0b", 3), "line\nbreak", "tab\tid", "del\x7fid", "deep", "../escape", "..", "."};
  PresetStore store(factory_);
  // Shows that the store does accept a plain id from this folder, so the refusals below come from
  // the ids themselves.
  ASSERT_TRUE(store.isUserPresetId("a"));
  for (const std::string& id : rejected) {
    // Prints control characters and the NUL as escapes, so a failure shows which id it was.
    SCOPED_TRACE(::testing::PrintToString(id));
    EXPECT_FALSE(store.isUserPresetId(id));
    // The prompt carries the very id being tried, so a rename that went through would also change
    // its name.
    json prompt = {{"kind", "preset"}, {"name", "x"}, {"id", id}};
    EXPECT_FALSE(store.renameUserPreset(id, "renamed", prompt));
    EXPECT_FALSE(store.deleteUserPreset(id, prompt));
    EXPECT_EQ(prompt["name"], "x");
  }
  EXPECT_FALSE(store.presetWithId(std::string("n\0b", 3)));
  // The user folder holds a deep.json too, yet the factory preset is the one found.
  EXPECT_EQ(store.presetWithId("deep")->at("title"), "Deep");
  // Nothing was renamed or removed.
  for (const char* name : {"a/b.json", ".x.json", "deep.json", "n", "line\nbreak.json"}) {
    EXPECT_TRUE(fs::exists(user_ + "/" + name)) << name;
  }
  // The file's existence alone wouldn't show a rename, which keeps the file name and changes the
  // title inside.
  EXPECT_FALSE(readText(user_ + "/deep.json").find("renamed") != std::string::npos);
}

TEST_F(PresetStoreTest, PreviewIsAFactoryFileNamedByTheIdWithAnotherExtension) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string expected;  // file name, "" for none
  };
  const std::vector<Case> cases = {
      {"json in any case is no preview", {"kit.JSON", "kit.json", "kit.Json"}, ""},
      {"wav qualifies", {"kit.JSON", "kit.wav"}, "kit.wav"},
      {"the listing order picks among several", {"kit.wav", "kit.m4a"}, "kit.m4a"},
      {"upper-case extensions qualify", {"kit.WAV"}, "kit.WAV"},
      {"the stem must match exactly", {"kit2.wav", "Kit.wav", "kit.wav.json"}, ""},
      {"folders are skipped", {"kit.d/"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previews of the previous case. The factory list goes with them and must be
    // written again, because only a factory preset has a preview and "kit" has to be known.
    fs::remove_all(factory_);
    writeText(factory_ + "/presets.json", kFactory.dump());
    for (const std::string& f : c.files) {
      // A trailing slash in the case's list stands for a folder. "kit.d" has the right stem, so
      // only its being a folder rules it out.
      if (f.back() == '/') {
        fs::create_directories(factory_ + "/" + f);
      } else {
        writeText(factory_ + "/" + f, "x");
      }
    }
    PresetStore store(factory_);
    // With kit.wav and kit.m4a both present the result is kit.m4a, although kit.wav was written
    // first: the order of creation plays no part.
    EXPECT_EQ(store.previewPathForId("kit"), c.expected.empty() ? "" : factory_ + "/" + c.expected);
  }
  // User presets have none, even with a file of that name in the factory folder.
  userPreset("mine", 1);
  writeText(factory_ + "/mine.wav", "x");
  PresetStore store(factory_);
  EXPECT_EQ(store.previewPathForId("mine"), "");
  EXPECT_EQ(store.previewPathForId("nothing"), "");
}

TEST_F(PresetStoreTest, SelectionReadsTokensAsIntegersWithRolesAndPrompt) {
  userFile("odd.json", R"({"tokens":[1, 2.9, "7", " 8 ", "x", null, [1], 1e30, -1e30, 5000000000,
                                     -9223372036854775808, 18446744073709551615, -3.7, "1e12"],
                          "roles":["drums","bass"]})");
  userFile("empty.json", R"({"title":"Empty","tokens":[]})");
  PresetStore store(factory_);

  // Fractions are cut towards zero (2.9 gives 2, -3.7 gives -3) and numeric strings are read with
  // their spaces ignored. Whatever is no number becomes -1, the masked token. Values outside the
  // range of int stop at its ends, so 5000000000 and the string "1e12" both give INT_MAX.
  const auto odd = store.selectionForId("odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->tokens,
            (std::vector<int>{1, 2, 7, 8, -1, -1, -1, INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MAX, -3, INT_MAX}));
  // The file lists drums first; the store returns roles in its own fixed order.
  EXPECT_EQ(odd->roles, json::parse(R"(["bass","drums"])"));
  // Without a title the prompt's name is the id.
  EXPECT_EQ(odd->currentPrompt, json::parse(R"({"kind":"preset","name":"odd","id":"odd","roles":["bass","drums"]})"));

  const auto deep = store.selectionForId("deep");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->tokens, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(deep->currentPrompt, json::parse(R"({"kind":"preset","name":"Deep","id":"deep","roles":["bass"]})"));

  // A token array with nothing in it gives no selection, just like a missing one or a refused id.
  EXPECT_FALSE(store.selectionForId("empty"));
  EXPECT_FALSE(store.selectionForId("broken"));
  EXPECT_FALSE(store.selectionForId("a/b"));
}

TEST_F(PresetStoreTest, SaveableNeedsAnIdleEncoderAndOneUnmaskedToken) {
  const std::vector<int> masked(12, -1);
  std::vector<int> one_zero = masked;
  // One token of value 0 in the last place is enough: 0 is a real token and only -1 is masked, so
  // a test for non-zero values would be wrong here.
  one_zero[11] = 0;
  // The tokens are fine here, so the state 1 alone causes the refusal; 0, 2 and 3 allow saving.
  EXPECT_FALSE(PresetStore::presetSaveable(1, one_zero));
  EXPECT_FALSE(PresetStore::presetSaveable(2, masked));
  EXPECT_FALSE(PresetStore::presetSaveable(0, {}));
  EXPECT_TRUE(PresetStore::presetSaveable(0, one_zero));
  EXPECT_TRUE(PresetStore::presetSaveable(2, one_zero));
  EXPECT_TRUE(PresetStore::presetSaveable(3, one_zero));
}

TEST_F(PresetStoreTest, SavingAFullyMaskedStyleDoesNothing) {
  PresetStore store(factory_);
  const PresetSaveResult result = store.saveUserPresetWithTitle("Nothing", std::vector<int>(12, -1), json::array());
  // Nothing is an outcome of its own, apart from Failed: it has neither an id nor a message to
  // show.
  EXPECT_EQ(result.outcome, PresetSaveResult::Outcome::Nothing);
  EXPECT_TRUE(result.id.empty());
  EXPECT_TRUE(result.message.empty());
  EXPECT_FALSE(fs::exists(user_));  // not even the folder
}

TEST_F(PresetStoreTest, SaveWritesACompactFileNamedByANewUuidAndAppendsItToTheOrder) {
  userPreset("older", 1);
  userPreset("newest-before", 2);
  // "older" is left out of the order file on purpose. The save has to complete the order first and
  // then append the new id, which gives newest-before, older, new id.
  userFile(".order.json", R"(["newest-before"])");
  PresetStore store(factory_);
  // Taken before and after the save to bracket the stored creation time, which is in seconds since
  // the epoch; the checks allow a further second on each side.
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::vector<int> tokens = {-1, 5, 1023, -1, 0, 1, 2, 3, 4, 5, 6, 7};
  const PresetSaveResult result =
      store.saveUserPresetWithTitle("Ünïcode title", tokens, json::parse(R"(["drums","other"])"));
  const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(result.outcome, PresetSaveResult::Outcome::Saved);
  // The fixed 4 and the digit from 8, 9, a or b are the version and variant marks of a random
  // UUID. Letters must be lower case.
  EXPECT_TRUE(
      std::regex_match(result.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << result.id;

  const std::string text = readText(user_ + "/" + result.id + ".json");
  const json saved = json::parse(text);
  EXPECT_EQ(text, saved.dump());  // compact
  // The four keys are title, tokens, roles and created; an extra one would fail here.
  EXPECT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved["title"], "Ünïcode title");
  // Masked entries are stored as -1 in their places, so the positions of the other tokens are
  // kept.
  EXPECT_EQ(saved["tokens"], json(tokens));
  EXPECT_EQ(saved["roles"], json::parse(R"(["drums","other"])"));
  ASSERT_TRUE(saved["created"].is_number_float());
  EXPECT_GE(saved["created"].get<double>(), before - 1.0);
  EXPECT_LE(saved["created"].get<double>(), after + 1.0);

  EXPECT_EQ(orderFile(), json({"newest-before", "older", result.id}));
}

TEST_F(PresetStoreTest, FailedSaveReportsTheFolder) {
  // A regular file at the folder's path makes creating the folder fail for every user, whereas
  // permission bits wouldn't stop a test run as root.
  writeText(user_, "a file where the folder should be");
  PresetStore store(factory_);
  const PresetSaveResult result = store.saveUserPresetWithTitle("T", {1}, json::array());
  EXPECT_EQ(result.outcome, PresetSaveResult::Outcome::Failed);
  EXPECT_EQ(result.message, "Couldn't save the preset to " + user_);
  EXPECT_TRUE(result.id.empty());
}

TEST_F(PresetStoreTest, RenameAndDeleteOfTheCurrentPreset) {
  PresetStore store(factory_);
  const PresetSaveResult saved = store.saveUserPresetWithTitle("Old", {1, 2, 3}, json::parse(R"(["bass"])"));
  ASSERT_EQ(saved.outcome, PresetSaveResult::Outcome::Saved);
  const std::string path = user_ + "/" + saved.id + ".json";
  {  // a key of another version of the program survives a rename
    json withExtra = json::parse(readText(path));
    withExtra["extra"] = {{"kept", true}};
    writeText(path, withExtra.dump());
  }
  // Taken from the store, so this prompt refers to the saved preset by id; rename and delete below
  // use that to decide whether to update it.
  json current = store.selectionForId(saved.id)->currentPrompt;
  EXPECT_EQ(current["name"], "Old");

  ASSERT_TRUE(store.renameUserPreset(saved.id, "New", current));
  const json renamed = json::parse(readText(path));
  EXPECT_EQ(readText(path), renamed.dump());
  EXPECT_EQ(renamed["title"], "New");
  EXPECT_EQ(renamed["extra"], json::parse(R"({"kept":true})"));
  EXPECT_EQ(renamed["tokens"], json::parse("[1,2,3]"));
  EXPECT_EQ(current, (json{{"kind", "preset"}, {"name", "New"}, {"id", saved.id}, {"roles", {"bass"}}}));
  // The user group is the last one in the page list, and it shows the new title without a new
  // store being made.
  EXPECT_EQ(store.promptPresets().back()["presets"][0]["title"], "New");

  // Renaming another preset leaves the current prompt alone.
  userPreset("other", 5);
  ASSERT_TRUE(store.renameUserPreset("other", "Other", current));
  EXPECT_EQ(current["name"], "New");
  // "other" was placed by hand and was in no order file, so the rename wrote the complete order.
  // It comes second although its creation time of 5 is far earlier, because ids already in the
  // order file go first.
  EXPECT_EQ(orderFile(), json({saved.id, "other"}));

  ASSERT_TRUE(store.deleteUserPreset(saved.id, current));
  EXPECT_FALSE(fs::exists(path));
  // Deleting the preset in use turns the prompt into an unsaved one: the name stays, while the id
  // and roles go.
  EXPECT_EQ(current, json::parse(R"({"kind":"unsaved","name":"New"})"));
  EXPECT_EQ(orderFile(), json({"other"}));

  // A prompt without a name still gets one when its preset is deleted: the empty string.
  json nameless = {{"kind", "preset"}, {"id", "other"}};
  ASSERT_TRUE(store.deleteUserPreset("other", nameless));
  EXPECT_EQ(nameless, json::parse(R"({"kind":"unsaved","name":""})"));
  // Deleting the last preset leaves an order file with an empty array rather than removing it.
  EXPECT_EQ(orderFile(), json::array());
  // Only the order file is left: no temporary files behind.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(user_)) left.push_back(entry.path().filename().string());
  EXPECT_THAT(left, ElementsAre(".order.json"));
}

TEST_F(PresetStoreTest, InvalidUserFilesCanBeDeletedButNotRenamedOrSelected) {
  userFile("bad.json", "[not json");
  userPreset("good", 10);
  PresetStore store(factory_);
  json prompt = {{"kind", "text"}, {"name", "hello"}};
  // "bad" comes first because a file that can't be read counts as created at 0, before the 10 of
  // "good".
  EXPECT_EQ(store.orderedUserPresetIds(), (std::vector<std::string>{"bad", "good"}));
  // A rename has to parse the file to change its title, so it is refused, and the next check shows
  // that the contents weren't overwritten. Deleting needs only the id.
  EXPECT_FALSE(store.renameUserPreset("bad", "x", prompt));
  EXPECT_EQ(readText(user_ + "/bad.json"), "[not json");
  EXPECT_FALSE(store.selectionForId("bad"));
  ASSERT_TRUE(store.deleteUserPreset("bad", prompt));
  EXPECT_FALSE(fs::exists(user_ + "/bad.json"));
  // The prompt is of another kind and has no id, so deleting a preset leaves it as it was.
  EXPECT_EQ(prompt, json::parse(R"({"kind":"text","name":"hello"})"));
  EXPECT_EQ(orderFile(), json({"good"}));
}

TEST(NaturalNameOrder, DigitsByValueLettersWithoutCase) {
  std::vector<std::string> names = {"b10", "B2", "a", "b1", "A0", "b02", "b2x", "c"};
  // std::sort doesn't keep equal elements in their given order, so the result is only fixed
  // because the comparison separates names of equal value. Digits compare as numbers, which puts
  // b10 after b2x, and a name that is a prefix of another comes first, as "a" before "A0".
  std::sort(names.begin(), names.end(), naturalNameLess);
  // Names equal by value ("b02", "B2") fall back to byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "A0", "b1", "B2", "b02", "b2x", "b10", "c"}));
}

}  // namespace
}  // namespace tamboril::app
