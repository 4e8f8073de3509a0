#include "platform/atomic_file.h"
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// A write that fails part-way (here: the file size limit of the process
// stops the temporary file) leaves the old file at the path as it was.
TEST(Settings, FailedWriteLeavesOldFileIntact) {
  TempDir dir;
  const std::string path = dir.file("settings.json");
  Settings s(path);
  ASSERT_TRUE(s.set_string("a", "old"));
  const std::string old_file = slurp(path);
  ASSERT_FALSE(old_file.empty());

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
  rlimit limited = saved;
  limited.rlim_cur = old_file.size() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool settings_write = s.set_string("big", std::string(4096, 'x'));
  const bool direct_write = write_file_atomically(path, std::string(4096, 'y'));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(settings_write);
  EXPECT_FALSE(direct_write);
  EXPECT_EQ(slurp(path), old_file);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "settings.json");  // no temporary file left
  }
  Settings again(path);
  EXPECT_EQ(again.get_string("a"), "old");
  EXPECT_FALSE(again.has("big"));
  // The value stays for this run, and the next write that fits succeeds.
  EXPECT_EQ(s.get_string("big").size(), 4096u);
  EXPECT_TRUE(s.set_int("after", 1));
  EXPECT_TRUE(Settings(path).has("big"));
}

// Text from outside (a folder name, a device name) need not be UTF-8. Such
// text is stored, read back byte for byte after a restart, and never makes
// a write throw or fail, for values and keys alike.
TEST(Settings, TextThatIsNotUtf8IsStoredAndReadBack) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {
      "/home/u/Caf\xe9 M\xfasica"s,      // a Latin-1 folder name
      "\xff\xfe"s,                       // bytes that never occur in UTF-8
      "cut \xe2\x82"s,                   // a sequence cut short
      "\xed\xa0\x80"s,                   // an encoded surrogate
      "\xc0\xaf"s,                       // an overlong form
      "\xf4\x90\x80\x80"s,               // above U+10FFFF
      "100% \x80 %41"s,                  // percent signs beside an escaped byte
      "\0bytes:%41"s,                    // looks like the escaped form
      "\0"s,                             // a lone NUL
      "m\xc3\xbasica \xe2\x80\x94 ok"s,  // valid UTF-8 stays as it is
  };
  TempDir dir;
  const std::string path = dir.file("settings.json");
  {
    Settings s(path);
    for (size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(i);
      bool stored = false;
      EXPECT_NO_THROW(stored = s.set_string("text" + std::to_string(i), texts[i]));
      EXPECT_TRUE(stored);
      EXPECT_EQ(s.get_string("text" + std::to_string(i)), texts[i]);
    }
    nlohmann::json offsets = nlohmann::json::object();
    for (size_t i = 0; i < texts.size(); ++i) offsets[texts[i]] = {texts[i], static_cast<int>(i)};
    EXPECT_TRUE(s.set_dictionary("by-device", offsets));
    EXPECT_TRUE(s.set_float("later", 0.5f));  // later writes still succeed
  }
  // The file is valid JSON, and valid text is stored readably.
  const std::string file = slurp(path);
  EXPECT_FALSE(nlohmann::json::parse(file, nullptr, false).is_discarded());
  EXPECT_NE(file.find("m\xc3\xbasica \xe2\x80\x94 ok"), std::string::npos);
  EXPECT_NE(file.find("/home/u/Caf%E9 M%FAsica"), std::string::npos);

  Settings again(path);
  EXPECT_TRUE(again.quarantined_path().empty());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(again.get_string("text" + std::to_string(i)), texts[i]);
    const nlohmann::json entry = again.get_dictionary("by-device")[texts[i]];
    EXPECT_EQ(entry, nlohmann::json({texts[i], static_cast<int>(i)}));
  }
  EXPECT_EQ(again.get_dictionary("by-device").size(), texts.size());
  EXPECT_FLOAT_EQ(again.get_float("later"), 0.5f);
}

TEST(Settings, DefaultFolderFollowsXdg) {
  const char* old_xdg = getenv("XDG_CONFIG_HOME");
  std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(Settings::default_folder(), "/x/cfg/tamboril");
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Settings::default_folder(), "/home/u/.config/tamboril");
  if (old_xdg)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tamboril::platform
