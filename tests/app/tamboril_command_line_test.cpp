// The program's command line, run as a process: the usage error, the flags
// library's help and its errors. None of these needs a display.

#include <gtest/gtest.h>
#include <algorithm>

#include <regex>

#include "app_process.h"
#include "support/temp_dir.h"

namespace tamboril::app::testing {
namespace {

using tamboril::testing::TempDir;

struct Outcome {
  int status = -1;  // exit status; -1 when killed or not ended
  std::string out, err;
};

Outcome runTamboril(const std::vector<std::string>& arguments, const TempDir& dir, bool display = false) {
  std::vector<std::string> argv = {TAMBORIL_APP_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir / "config"}, {"VERDEL_HOME", dir / "verdel"}};
  if (!display) {
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
  }
  ChildProcess child(argv, environmentWith(env), dir / "out", dir / "err");
  EXPECT_TRUE(child.started());
  Outcome run;
  const auto status = child.waitExit(std::chrono::seconds(60));
  if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  run.out = child.out();
  run.err = child.err();
  return run;
}

// Help output with its line wrapping undone.
std::string unwrapped(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

TEST(TamborilCommandLine, WrongPositionalCountIsAUsageError) {
  TempDir dir;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"a"}, {"a", "b", "c"}, {"--skip_model_load", "--temperature=0.5", "only_one"}, {"--", "a"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome run = runTamboril(args, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Usage: tamboril [flags] [<model_dir> <audio_encoder.mlxfn>]\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(TamborilCommandLine, HelpListsTheFourteenFlagsWithTheirTexts) {
  TempDir dir;
  const Outcome run = runTamboril({"--helpfull"}, dir);
  const std::string help = unwrapped(run.out + run.err);
  EXPECT_NE(help.find("tamboril: tamboril [flags] [<model_dir> <audio_encoder.mlxfn>]"), std::string::npos) << help;
  const std::vector<std::pair<std::string, std::string>> flags = {
      {"input_file", "Input audio file to use instead of the microphone."},
      {"temperature", "Sampling temperature."},
      {"top_k", "Top-k sampling."},
      {"cfg_tonalis", "Style (Tonalis) CFG scale."},
      {"cfg_audio", "Input (audio) CFG scale."},
      {"io_offset_frames", "I/O offset, in frames."},
      {"virtual_capacity", "Playback cushion, in samples."},
      {"loopback_gain", "Audio loopback gain."},
      {"loopback_tokens", "Loop back Sondrel tokens instead of audio."},
      {"cfg", "Force CFG on or off, overriding model metadata."},
      {"distilled", "Force distilled mode, overriding model metadata."},
      {"dad_alpha", "Force DAD alpha, overriding model metadata."},
      {"skip_model_load", "Don't load a model at launch."},
      {"releases_url", "Where to check for a newer release (releases.json); file:// works too."},
  };
  for (const auto& [name, text] : flags) {
    EXPECT_NE(help.find("--" + name + " (" + text + ")"), std::string::npos) << name;
  }
  // Every default is unset: empty, or false for the one plain switch.
  EXPECT_EQ(std::regex_search(help, std::regex("default: [^;\"f]")), false) << help;
  // Exactly these fourteen come from the program itself (its section of the
  // help is named by the main source file).
  const size_t section = help.find("src/app/main.cpp:");
  ASSERT_NE(section, std::string::npos) << help;
  // The section ends where the next file's begins, or at the closing hint.
  const size_t end = std::min(help.find("Flags from", section), help.find("Try --help", section));
  const std::string own = help.substr(section, end - section);
  EXPECT_EQ(occurrences(own, " --"), flags.size()) << own;
}

TEST(TamborilCommandLine, FlagErrorsEndTheProcessBeforeAnyWindow) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of the flags library's report
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "bogus"},
      {{"--top_k=many"}, "top_k"},
      {{"--temperature=warm"}, "temperature"},
      {{"--cfg"}, "cfg"},  // an optional switch needs its value: --cfg=true
      {{"--skip_model_load=maybe"}, "skip_model_load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome run = runTamboril(c.args, dir);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Usage:"), std::string::npos);
  }
}

TEST(TamborilCommandLine, WithoutADisplayTheWindowCannotOpen) {
  TempDir dir;
  const Outcome run = runTamboril({"--skip_model_load"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("tamboril: cannot open the display"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tamboril::app::testing
