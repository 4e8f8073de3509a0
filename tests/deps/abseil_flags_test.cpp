// Abseil flags as the command line uses them: declared flags, the usage
// message, and positional arguments left over after parsing.
#include <absl/flags/flag.h>
#include <absl/flags/parse.h>
#include <absl/flags/usage.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Declares four process-wide flags, feeds a hand-built command line to Abseil's parser, and reads
// the outcome back through the flags and the returned positional list.
ABSL_FLAG(double, temperature, 1.0, "sampling temperature");
ABSL_FLAG(int, top_k, 30, "sampling top-k");
ABSL_FLAG(std::string, input_file, "", "audio file that replaces live input");
ABSL_FLAG(bool, skip_model_load, false, "start without loading a model");

namespace {

TEST(AbseilFlags, ParsesFlagsAndReturnsPositionalArguments) {
  // Abseil accepts a usage message once per process; a second call ends the program.
  absl::SetProgramUsageMessage("tamboril [flags] [<model_dir> <audio_encoder.mlxfn>]");
  // Both value forms appear: "=1.5" is attached, while --top_k consumes the next element, "12". A
  // bare boolean flag means true and consumes nothing, so "/models/m" stays positional.
  std::vector<std::string> args = {"tamboril",          "--temperature=1.5", "--top_k",  "12",
                                   "--skip_model_load", "/models/m",         "enc.mlxfn"};
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must stay unchanged while argv and
  // positional are in use.
  for (auto& a : args) argv.push_back(a.data());
  auto positional = absl::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  ASSERT_EQ(positional.size(), 3u);  // program name first
  EXPECT_STREQ(positional[1], "/models/m");
  EXPECT_STREQ(positional[2], "enc.mlxfn");
  EXPECT_DOUBLE_EQ(absl::GetFlag(FLAGS_temperature), 1.5);
  EXPECT_EQ(absl::GetFlag(FLAGS_top_k), 12);
  EXPECT_TRUE(absl::GetFlag(FLAGS_skip_model_load));
  // Not on the command line, so it keeps its declared default.
  EXPECT_EQ(absl::GetFlag(FLAGS_input_file), "");
  EXPECT_EQ(std::string(absl::ProgramUsageMessage()), "tamboril [flags] [<model_dir> <audio_encoder.mlxfn>]");
}

}  // namespace
