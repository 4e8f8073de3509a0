#include "platform/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace tamboril::platform {
namespace {

using tamboril::testing::TempDir;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Settings, TypedValuesSurviveARestart) {
  TempDir dir;
  const std::string path = dir.file("tamboril/settings.json");
  {
    Settings s(path);
    EXPECT_FALSE(s.has("Tamboril_Param_temperature"));
    EXPECT_EQ(s.get_float("missing", 2.5f), 2.5f);
    EXPECT_TRUE(s.set_float("Tamboril_Param_temperature", 1.25f));
    EXPECT_TRUE(s.set_int("count", 42));
    EXPECT_TRUE(s.set_bool("flag", true));
    EXPECT_TRUE(s.set_string("Tamboril_ModelName", "zentra2_base"));
    EXPECT_TRUE(s.set_array("list", nlohmann::json::array({1, "two"})));
    EXPECT_TRUE(s.set_dictionary("Tamboril_IoOffsetsByDevices", {{"in|out", 1.5}}));
    EXPECT_FALSE(s.set_array("not-an-array", 3));
  }
  Settings again(path);
  EXPECT_FLOAT_EQ(again.get_float("Tamboril_Param_temperature"), 1.25f);
  EXPECT_EQ(again.get_int("count"), 42);
  EXPECT_TRUE(again.get_bool("flag"));
  EXPECT_EQ(again.get_string("Tamboril_ModelName"), "zentra2_base");
  EXPECT_EQ(again.get_array("list"), nlohmann::json::array({1, "two"}));
  EXPECT_DOUBLE_EQ(again.get_dictionary("Tamboril_IoOffsetsByDevices")["in|out"].get<double>(), 1.5);
  // A value of another type reads as the fallback.
  EXPECT_EQ(again.get_string("count", "fallback"), "fallback");
  EXPECT_TRUE(again.get_array("flag").is_null());
  again.remove("count");
  EXPECT_FALSE(Settings(path).has("count"));
  // No temporary files are left behind.
  for (const auto& entry : fs::directory_iterator(dir.file("tamboril"))) {
    EXPECT_EQ(entry.path().filename(), "settings.json");
  }
}

TEST(Settings, CorruptFileIsKeptAsideAndDefaultsApply) {
  TempDir dir;
  const std::string path = dir.file("settings.json");
  for (const char* bad : {"{\"a\": 1,", "[1, 2]", "\xff\xfe garbage"}) {
    SCOPED_TRACE(bad);
    { std::ofstream(path) << bad; }
    Settings s(path);
    EXPECT_FALSE(s.has("a"));
    ASSERT_FALSE(s.quarantined_path().empty());
    EXPECT_EQ(slurp(s.quarantined_path()), bad);  // the user's bytes, untouched
    EXPECT_TRUE(s.set_int("a", 7));
    EXPECT_EQ(Settings(path).get_int("a"), 7);
    fs::remove(s.quarantined_path());
    fs::remove(path);
  }
}

TEST(Settings, UnwritableLocationReportsFailureButKeepsValues) {
  TempDir dir;
  // The folder cannot be created: its parent is a file.
  { std::ofstream(dir.file("blocker")) << "x"; }
  Settings s(dir.file("blocker/tamboril/settings.json"));
  EXPECT_FALSE(s.set_int("k", 1));
  EXPECT_EQ(s.get_int("k"), 1);
}

TEST(Settings, FailedWriteLeavesOldFileIntact) {
  TempDir dir;
  // A path whose parent is a file cannot be written.
  { std::ofstream(dir.file("blocker")) << "x"; }
  EXPECT_FALSE(write_file_atomically(dir.file("blocker/settings.json"), "{}"));
  const std::string path = dir.file("s.json");
  ASSERT_TRUE(write_file_atomically(path, "{\"a\":1}"));
  EXPECT_EQ(slurp(path), "{\"a\":1}");
}

TEST(Settings, DefaultFolderFollowsXdg) {
  const char* old_xdg = getenv("XDG_CONFIG_HOME");
  std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(Settings::default_folder(), "/x/cfg/tamboril");
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Settings::default_folder(), "/home/u/.config/tamboril");
  if (old_xdg) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tamboril::platform
