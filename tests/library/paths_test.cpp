/*
 * Checks how the library turns VERDEL_HOME, HOME or the password database into its data folder,
 * and how it finds .mlxfn files and lists model folders on disk. Tests that depend on the
 * environment hold EnvVar objects, which put the previous values back at scope end. Tests that
 * need files build a small tree in a TempDir, which is deleted the same way. The environment
 * belongs to the whole process, so these scopes are what keeps one test's values out of the next.
 */
#include "library/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Sets (or unsets, with nullopt) an environment variable for one scope.
class EnvVar {
 public:
  // The old value is copied before setenv runs, because the pointer getenv returns may not survive
  // a change to the variable. Only the name's pointer is kept, so the name must outlive the
  // object; a string literal does.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    // A variable that was unset is unset again rather than left as an empty string, since the two
    // states can mean different things.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs this writable string, not a
    // constant.
    std::string tmpl = (fs::temp_directory_path() / "tamboril-paths-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Takes a path relative to the temporary folder. Missing parent folders are created first,
  // because ofstream does not create them.
  void touch(const std::string& rel) {
    fs::create_directories(fs::path(path_ + "/" + rel).parent_path());
    std::ofstream(path_ + "/" + rel) << "x";
  }

 private:
  std::string path_;
};

TEST(Paths, HomeFolderFromEnvironment) {
  struct Case {
    std::optional<std::string> verdel_home;
    std::optional<std::string> home;
    std::string expected;
  };
  // An empty VERDEL_HOME counts as unset, and a trailing slash is kept, hence the double slash.
  // HOME is cut where /Library/Containers/ begins: /Users/u/Library/Containers/app.id/Data becomes
  // /Users/u, and /Library/Containers/x becomes empty. VERDEL_HOME is not cut that way, as the
  // last row shows.
  const Case cases[] = {
      {"/data/x", "/Users/u", "/data/x/quillon-v3"},
      {"/data/x/", "/Users/u", "/data/x//quillon-v3"},
      {"", "/Users/u", "/Users/u/Documents/Verdel/quillon-v3"},
      {std::nullopt, "/Users/u/Library/Containers/app.id/Data", "/Users/u/Documents/Verdel/quillon-v3"},
      {std::nullopt, "/Users/u", "/Users/u/Documents/Verdel/quillon-v3"},
      {std::nullopt, "", "/Documents/Verdel/quillon-v3"},
      {std::nullopt, "/Library/Containers/x", "/Documents/Verdel/quillon-v3"},
      {"/Library/Containers/kept", "/h", "/Library/Containers/kept/quillon-v3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdel_home.value_or("<unset>") + " | " + c.home.value_or("<unset>"));
    EnvVar v("VERDEL_HOME", c.verdel_home);
    EnvVar h("HOME", c.home);
    EXPECT_EQ(quillon::paths::get_verdel_home(), c.expected);
  }
}

TEST(Paths, HomeFallsBackToPasswordDatabase) {
  EnvVar v("VERDEL_HOME", std::nullopt);
  EnvVar h("HOME", std::nullopt);
  std::string home = quillon::paths::get_verdel_home();
  // Either the password entry's folder or /tmp when the user has none.
  EXPECT_TRUE(home.ends_with("/Documents/Verdel/quillon-v3")) << home;
  // Searching backwards from position 0 can match only there, so this says that the path starts
  // with a slash.
  EXPECT_NE(home.rfind('/', 0), std::string::npos);
}

TEST(Paths, FolderNames) {
  EnvVar v("VERDEL_HOME", "/v");
  using namespace quillon::paths;
  EXPECT_EQ(get_banks_dir(), "/v/quillon-v3/banks");
  EXPECT_EQ(get_resources_dir(), "/v/quillon-v3/resources");
  EXPECT_EQ(get_tonalis_dir(), "/v/quillon-v3/resources/tonalis");
  EXPECT_EQ(get_sondrel_dir(), "/v/quillon-v3/resources/sondrel");
  EXPECT_EQ(get_sondrel_encoder_path(), "/v/quillon-v3/resources/sondrel/sondrel_encoder.mlxfn");
  EXPECT_EQ(get_models_dir(), "/v/quillon-v3/models");
  EXPECT_EQ(get_default_model_dir(), "/v/quillon-v3/models/zentra2_base");
}

TEST(Paths, FindModelFunction) {
  TempDir dir;
  // The match needs the lower-case suffix with its dot: .MLXFN and plain mlxfn are passed over,
  // while a file named just .mlxfn counts.
  dir.touch("upper/model.MLXFN");
  dir.touch("bare/.mlxfn");
  dir.touch("plain/model.mlxfn");
  dir.touch("plain/model_state.safetensors");
  dir.touch("short/mlxfn");
  fs::create_directories(dir.path() + "/subdir/inner.mlxfn");
  using quillon::paths::find_mlxfn_in_dir;
  using quillon::paths::is_valid_model_dir;
  EXPECT_EQ(find_mlxfn_in_dir(dir.path() + "/upper"), "");
  EXPECT_FALSE(is_valid_model_dir(dir.path() + "/upper"));
  EXPECT_EQ(find_mlxfn_in_dir(dir.path() + "/bare"), dir.path() + "/bare/.mlxfn");
  EXPECT_EQ(find_mlxfn_in_dir(dir.path() + "/plain/"), dir.path() + "/plain//model.mlxfn");
  EXPECT_EQ(find_mlxfn_in_dir(dir.path() + "/short"), "");
  // The entry type is not examined: a folder so named counts.
  EXPECT_EQ(find_mlxfn_in_dir(dir.path() + "/subdir"), dir.path() + "/subdir/inner.mlxfn");
  EXPECT_EQ(find_mlxfn_in_dir(dir.path() + "/missing"), "");
  EXPECT_FALSE(is_valid_model_dir(dir.path() + "/missing"));
}

TEST(Paths, TwoCandidatesYieldOneOfThem) {
  TempDir dir;
  dir.touch("m/a.mlxfn");
  dir.touch("m/b.mlxfn");
  // Folder iteration has no specified order, so either file is a correct answer.
  std::string found = quillon::paths::find_mlxfn_in_dir(dir.path() + "/m");
  EXPECT_TRUE(found == dir.path() + "/m/a.mlxfn" || found == dir.path() + "/m/b.mlxfn") << found;
}

TEST(Paths, ListAvailableModelsSortsValidVisibleFolders) {
  TempDir dir;
  // Declared after dir, so the variable is restored before the folder it names is removed.
  EnvVar v("VERDEL_HOME", dir.path());
  const std::string models = dir.path() + "/quillon-v3/models";
  EXPECT_TRUE(quillon::paths::list_available_models().empty());  // no models folder yet
  dir.touch("quillon-v3/models/beta/f.mlxfn");
  dir.touch("quillon-v3/models/Alpha/g.mlxfn");
  dir.touch("quillon-v3/models/.hidden/h.mlxfn");
  // A folder without an .mlxfn entry is left out, as is .hidden even though it has one.
  fs::create_directories(models + "/empty");
  dir.touch("quillon-v3/models/loose.mlxfn");  // a file, not a folder
  fs::create_directory_symlink(models + "/beta", models + "/linked");
  auto list = quillon::paths::list_available_models();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Alpha");
  EXPECT_EQ(list[0].path, models + "/Alpha");
  EXPECT_EQ(list[0].mlxfn_path, models + "/Alpha/g.mlxfn");
  EXPECT_EQ(list[1].name, "beta");
  EXPECT_EQ(list[2].name, "linked");  // status follows symbolic links
  // The path goes through the link's own name, not through beta, which it points to.
  EXPECT_EQ(list[2].mlxfn_path, models + "/linked/f.mlxfn");
}

}  // namespace
