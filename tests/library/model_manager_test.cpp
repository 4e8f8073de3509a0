// Local model listing and the models folder choice (with a stand-in picker).

#include <gtest/gtest.h>

#include "library/verdel_model_manager.h"
#include "library_test_support.h"

namespace tamboril::library::testing {
namespace {

// Answers when the test says so, like a dialog the user closes later.
class FakePicker : public FolderPicker {
 public:
  // The callback is only stored, so no answer reaches the manager until the test calls answer().
  void pick(const Request& request, Done done) override {
    requests.push_back(request);
    pending = std::move(done);
  }
  void answer(std::optional<std::string> folder) {
    // The callback leaves pending before it runs, so if it opened another picker, the new callback
    // would be kept and not wiped by the reset.
    auto done = std::move(pending);
    pending = nullptr;
    done(folder);
  }
  std::vector<Request> requests;
  Done pending;
};

class ModelManagerTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    picker_ = std::make_shared<FakePicker>();
    VerdelModelManager::setFolderPicker(picker_);
  }
  void TearDown() override {
    // The picker is set through a static call and would outlive the test, so it is cleared here.
    VerdelModelManager::setFolderPicker(nullptr);
    LibraryFixture::TearDown();
  }
  struct Outcome {
    bool done = false;
    std::optional<std::string> path, bookmark;
    std::optional<LibraryError> error;
  };
  // Plays one folder choice from start to end: asks for the picker, answers it, then waits for the
  // result. An absent folder stands for a cancelled dialog.
  Outcome choose(std::optional<std::string> folder) {
    Outcome o;
    VerdelModelManager::selectDownloadFolderWithParentWindow(nullptr, [&o](auto p, auto b, auto e) {
      o.done = true;
      o.path = p;
      o.bookmark = b;
      o.error = e;
    });
    // The picker has to be asked before the call returns, since answering with an empty callback
    // would throw std::bad_function_call.
    EXPECT_TRUE(picker_->pending);
    picker_->answer(folder);
    EXPECT_FALSE(o.done);  // delivered on the main queue
    EXPECT_TRUE(runUntil([&] { return o.done; }));
    return o;
  }
  std::shared_ptr<FakePicker> picker_;
};

// A folder counts if it holds a .mlxfn file, and a loose .mlxfn file counts by itself. The order
// ignores case: byte order would put Zentra3_C ahead of loose.mlxfn.
TEST_F(ModelManagerTest, ListsValidFoldersAndBareFunctionFiles) {
  const std::string dir = base_ + "/models";
  writeFile(dir + "/zentra3_a/f.mlxfn", "f");
  // State without a function file does not make a model folder.
  writeFile(dir + "/zentra3_b/state.safetensors", "s");
  writeFile(dir + "/loose.mlxfn", "f");
  writeFile(dir + "/notes.txt", "n");
  writeFile(dir + "/.hidden/f.mlxfn", "f");
  // The extension is matched by case, so this one is left out.
  writeFile(dir + "/model.MLXFN", "f");
  writeFile(dir + "/Zentra3_C/g.mlxfn", "f");
  fs::create_directory_symlink(dir + "/zentra3_a", dir + "/zentra3_link");
  EXPECT_EQ(VerdelModelManager::listLocalModelsInDirectory(dir),
            (std::vector<std::string>{".hidden", "loose.mlxfn", "zentra3_a", "Zentra3_C", "zentra3_link"}));
  EXPECT_TRUE(VerdelModelManager::listLocalModelsInDirectory(base_ + "/missing").empty());
  EXPECT_TRUE(VerdelModelManager::listLocalModelsInDirectory(std::nullopt).empty());
  EXPECT_EQ(VerdelModelManager::defaultModelsDirectory(), home_ + "/models");
}

TEST_F(ModelManagerTest, ChoiceIsStoredAndOpensTheNextPicker) {
  const std::string chosen = base_ + "/chosen";
  fs::create_directories(chosen);
  Outcome o = choose(chosen);
  EXPECT_EQ(o.path, chosen);
  EXPECT_EQ(o.bookmark, fs::canonical(chosen).string());
  EXPECT_FALSE(o.error);
  // The folder is stored in two forms: the path as picked, and the bookmark as the canonical path.
  // The bookmark form is what the next picker starts from and what currentModelsDirectory returns.
  EXPECT_EQ(settings_->get_string(VerdelModelManager::kFolderPathKey), chosen);
  EXPECT_EQ(settings_->get_string(VerdelModelManager::kBookmarkKey), fs::canonical(chosen).string());
  EXPECT_EQ(picker_->requests[0].start_folder, home_ + "/models");
  EXPECT_EQ(picker_->requests[0].message, "Select a folder for model search path.");
  EXPECT_EQ(VerdelModelManager::currentModelsDirectory(), fs::canonical(chosen).string());

  // A cancelled choice leaves the stored one in place, and its request still shows where the
  // picker opens.
  choose(std::nullopt);
  EXPECT_EQ(picker_->requests[1].start_folder, fs::canonical(chosen).string());

  // A bookmark that no longer resolves falls back to the default folder.
  fs::remove_all(chosen);
  EXPECT_EQ(VerdelModelManager::currentModelsDirectory(), home_ + "/models");
}

// A Linux folder name is bytes, not necessarily UTF-8: the choice is stored
// from the main queue, read back unchanged after a restart, and later
// settings are still written.
TEST_F(ModelManagerTest, FolderNameThatIsNotUtf8IsRemembered) {
  // Neither byte is valid UTF-8 here: 0xE9 needs continuation bytes but a space follows it, and
  // 0xFF never occurs in UTF-8.
  const std::string chosen = base_ + "/Caf\xe9 \xff";
  fs::create_directories(chosen);
  Outcome o = choose(chosen);
  EXPECT_EQ(o.path, chosen);
  EXPECT_FALSE(o.error);
  platform::Settings reread(settings_->file_path());
  EXPECT_EQ(reread.get_string(VerdelModelManager::kFolderPathKey), chosen);
  EXPECT_EQ(reread.get_string(VerdelModelManager::kBookmarkKey), fs::canonical(chosen).string());
  EXPECT_TRUE(settings_->set_string("next", "value"));
  choose(std::nullopt);
  EXPECT_EQ(picker_->requests[1].start_folder, fs::canonical(chosen).string());
}

TEST_F(ModelManagerTest, CancelAndFailureStoreNothing) {
  Outcome cancelled = choose(std::nullopt);
  // A cancel gives three empty values, while a failure gives an error without a path, so the two
  // can be told apart.
  EXPECT_FALSE(cancelled.path || cancelled.bookmark || cancelled.error);
  Outcome failed = choose(base_ + "/does-not-exist");
  EXPECT_FALSE(failed.path || failed.bookmark);
  EXPECT_TRUE(failed.error);
  EXPECT_FALSE(settings_->has(VerdelModelManager::kBookmarkKey));
  EXPECT_FALSE(settings_->has(VerdelModelManager::kFolderPathKey));
}

}  // namespace
}  // namespace tamboril::library::testing
