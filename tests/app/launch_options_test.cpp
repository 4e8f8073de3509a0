// From the parsed command line to the launch options: the positional rule,
// the flag copy (an unset flag stays unset), and the argument list the
// controller and the update check read.

#include <gtest/gtest.h>

#include "app/launch_options.h"

namespace tamboril::app {
namespace {

// The list starts with the program name, so of the sizes tried only one and three are accepted:
// the name alone, or the name with both paths. One path without the other, a third path, or an
// empty list gives no options.
TEST(LaunchOptions, PositionalRule) {
  struct Case {
    std::vector<std::string> positional;
    bool accepted;
    std::string model_dir;
    std::string encoder;
  };
  const std::vector<Case> cases = {
      {{"tamboril"}, true, "", ""},
      {{"tamboril", "/m/model dir", "enc.mlxfn"}, true, "/m/model dir", "enc.mlxfn"},
      {{"tamboril", "", ""}, true, "", ""},  // verbatim, even when empty
      {{"tamboril", "a"}, false, "", ""},
      {{"tamboril", "a", "b", "c"}, false, "", ""},
      {{}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.positional));
    const auto options = launchOptionsFor(c.positional, LaunchFlags{});
    // A mismatch here ends the whole test, not just the row, so the lines below never read options
    // that were not given.
    ASSERT_EQ(options.has_value(), c.accepted);
    if (!options) continue;
    EXPECT_EQ(options->model_dir, c.model_dir);
    EXPECT_EQ(options->audio_encoder_path, c.encoder);
  }
  EXPECT_EQ(usageErrorText(), "Usage: tamboril [flags] [<model_dir> <audio_encoder.mlxfn>]\n");
}

TEST(LaunchOptions, FlagsAreCopiedAndUnsetStaysUnset) {
  const auto unset = launchOptionsFor({"tamboril"}, LaunchFlags{});
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->input_file, "");
  // An optional counts as true when it is set, whatever it holds, so this also catches a flag that
  // comes through as false or zero instead of unset.
  EXPECT_FALSE(unset->temperature || unset->top_k || unset->cfg_tonalis || unset->cfg_audio ||
               unset->io_offset_frames || unset->virtual_capacity || unset->loopback_gain || unset->loopback_tokens ||
               unset->cfg || unset->distilled || unset->dad_alpha);

  // Each field gets its own value, so a flag copied into the wrong field shows.
  LaunchFlags flags;
  flags.options.input_file = "in.wav";
  flags.options.temperature = 0.5f;
  flags.options.top_k = 7;
  flags.options.cfg_tonalis = 1.25f;
  flags.options.cfg_audio = 0.75f;
  flags.options.io_offset_frames = 2.5f;
  flags.options.virtual_capacity = 4096;
  flags.options.loopback_gain = 0.0f;  // engaged, although zero
  flags.options.loopback_tokens = true;
  flags.options.cfg = false;  // engaged, although false
  flags.options.distilled = true;
  flags.options.dad_alpha = false;
  // These two sit beside the options, not inside them; they show in the argument list tested last.
  flags.skip_model_load = true;
  flags.releases_url = "file:///r.json";
  const auto options = launchOptionsFor({"tamboril", "m", "e"}, flags);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->input_file, "in.wav");
  EXPECT_EQ(options->temperature, 0.5f);
  EXPECT_EQ(options->top_k, 7);
  EXPECT_EQ(options->cfg_tonalis, 1.25f);
  EXPECT_EQ(options->cfg_audio, 0.75f);
  EXPECT_EQ(options->io_offset_frames, 2.5f);
  EXPECT_EQ(options->virtual_capacity, 4096);
  // An unset optional equals no value, so this fails if the copy looks at the value instead of its
  // presence and loses the zero.
  EXPECT_EQ(options->loopback_gain, 0.0f);
  EXPECT_EQ(options->loopback_tokens, true);
  EXPECT_EQ(options->cfg, false);
  EXPECT_EQ(options->distilled, true);
  EXPECT_EQ(options->dad_alpha, false);

  // A single set flag must leave its neighbours unset, which the case above cannot show because it
  // sets them all.
  LaunchFlags one;
  one.options.cfg_audio = 0.1f;
  const auto single = launchOptionsFor({"tamboril"}, one);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->cfg_audio, 0.1f);
  EXPECT_FALSE(single->temperature || single->cfg_tonalis || single->io_offset_frames);
}

// The parsed flags decide what is written, not the typed text: spellings of the two flags are
// removed, a set flag goes in once right after the program name, and the other arguments follow in
// order. So "--releases_url=a" and "--releases_url=b" with the parsed value "b" become one
// "--releases_url=b". A false switch or an empty URL leaves nothing.
TEST(LaunchOptions, ProcessArgumentsCarryTheParsedValuesInOneForm) {
  struct Case {
    std::vector<std::string> arguments;
    bool skip;
    std::string releases_url;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"tamboril"}, false, "", {"tamboril"}},
      {{"tamboril", "--skip_model_load"}, true, "", {"tamboril", "--skip_model_load"}},
      {{"tamboril", "--skip_model_load=true", "m", "e"}, true, "", {"tamboril", "--skip_model_load", "m", "e"}},
      {{"tamboril", "-skip_model_load=1"}, true, "", {"tamboril", "--skip_model_load"}},
      {{"tamboril", "--skip_model_load", "--noskip_model_load"}, false, "", {"tamboril"}},
      {{"tamboril", "--skip_model_load=false"}, false, "", {"tamboril"}},
      {{"tamboril", "--flagfile=f"}, true, "", {"tamboril", "--skip_model_load", "--flagfile=f"}},
      {{"tamboril", "--releases_url", "file:///r.json", "--top_k=3"},
       false,
       "file:///r.json",
       {"tamboril", "--releases_url=file:///r.json", "--top_k=3"}},
      {{"tamboril", "--releases_url=a", "--releases_url=b"}, false, "b", {"tamboril", "--releases_url=b"}},
      {{"tamboril", "--releases_url="}, false, "", {"tamboril"}},
      // Look-alikes are other flags; after "--" everything is positional.
      {{"tamboril", "--skip_model_loader", "--releases_urls=x"},
       false,
       "",
       {"tamboril", "--skip_model_loader", "--releases_urls=x"}},
      {{"tamboril", "--", "--skip_model_load", "x"}, false, "", {"tamboril", "--", "--skip_model_load", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    LaunchFlags flags;
    // The flags are filled in by hand, not parsed from the row's arguments, so a new row must
    // state the values parsing would give. With "--flagfile=f" the switch is true though not
    // typed, and still appears in the result.
    flags.skip_model_load = c.skip;
    flags.releases_url = c.releases_url;
    EXPECT_EQ(normalizedProcessArguments(c.arguments, flags), c.expected);
  }
}

}  // namespace
}  // namespace tamboril::app
