// Style-token selection on a processor without a model: presets, variants,
// resolution, the copies for the page and presets, the log line and the
// early exit, and the setters' refresh rule.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "processor/tamboril_processor.h"

namespace tamboril {
namespace {

// One token for each of the twelve style levels, with values from 0 to 1023.
const std::vector<int> kBase = {325, 98, 979, 657, 802, 453, 475, 622, 729, 934, 567, 782};

// Moves on by one character after a match, so the count is of occurrences and would include
// overlapping ones.
int count_lines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Maps style tokens to the cells the model is given: a masked -1 becomes 6, and tokens 0 to 1023
// become 7 to 1030.
std::vector<int> model_cells(const std::vector<int>& tokens) {
  std::vector<int> out;
  for (int t : tokens) out.push_back(t < 0 ? 6 : t + 7);
  return out;
}

TEST(StyleSelection, VariantsAndResolution) {
  struct Case {
    const char* name;
    std::vector<int> base;
    // Variant, sub-variant, sub-sub-variant and resolution. The first moves levels 1 and up, the
    // second levels 2 and up, the third levels 3 and up, all wrapping at 1024; level 0 stays. With
    // 1000, 30 and 5, level 1 goes from 98 to 1098 - 1024 = 74, and level 3 from 657 to 1692 -
    // 1024 = 668.
    int v, s, ss, res;
    std::vector<int> style;
    // The preset copy leaves out the sub-sub-variant and the resolution cut. Level 3 of the second
    // case is therefore 663 here and 668 in the style.
    std::vector<int> preset;
  } cases[] = {
      {"plain, resolution 4",
       kBase,
       0,
       0,
       0,
       4,
       {325, 98, 979, 657, -1, -1, -1, -1, -1, -1, -1, -1},
       {325, 98, 979, 657, 802, 453, 475, 622, 729, 934, 567, 782}},
      {"all variants, resolution 12",
       kBase,
       1000,
       30,
       5,
       12,
       {325, 74, 985, 668, 813, 464, 486, 633, 740, 945, 578, 793},
       {325, 74, 985, 663, 808, 459, 481, 628, 735, 940, 573, 788}},
      {"masked levels stay masked",
       {-1, 98, -1, 657, 802, 453, 475, 622, 729, 934, 567, -1},
       7,
       9,
       11,
       12,
       {-1, 105, -1, 684, 829, 480, 502, 649, 756, 961, 594, -1},
       {-1, 105, -1, 673, 818, 469, 491, 638, 745, 950, 583, -1}},
      {"resolution 0 masks everything",
       kBase,
       3,
       0,
       0,
       0,
       std::vector<int>(12, -1),
       {325, 101, 982, 660, 805, 456, 478, 625, 732, 937, 570, 785}},
      {"a short base leaves the rest masked",
       {1023, 1023},
       1,
       0,
       0,
       12,
       {1023, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
       {1023, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TamborilProcessor p;
    p.live_input_style_ = 0.0f;
    p.set_style_tokens(c.base);
    // Written to the fields directly, because the setters refresh at once on a stopped processor.
    // That would apply half-set combinations and add log lines before the one being counted.
    p.style_variant_ = c.v;
    p.style_sub_variant_ = c.s;
    p.style_sub_sub_variant_ = c.ss;
    p.style_resolution_ = c.res;
    ::testing::internal::CaptureStdout();
    p.update_tonalis_tokens();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.style_tokens_, c.style);
    EXPECT_EQ(p.get_preset_tokens(), c.preset);
    std::vector<int> tokens, cells;
    p.get_current_quarn_tokens(tokens, cells);
    // The page receives the style after the cut, not the preset copy.
    EXPECT_EQ(tokens, c.style);
    EXPECT_EQ(cells, model_cells(c.style));
    // The first refresh always applies (the style starts empty) and logs once.
    EXPECT_EQ(count_lines(out, "[tamboril] Applied new Tonalis tokens"), 1) << out;
  }
}

TEST(StyleSelection, LogLineAndEarlyExit) {
  TamborilProcessor p;
  p.live_input_style_ = 0.0f;
  p.set_style_tokens(kBase);
  ::testing::internal::CaptureStdout();
  // The variant is already 0, yet this applies: set_style_tokens above only stored the base, and
  // the style is still empty.
  p.set_style_variant(0);  // stopped: refreshes at once
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[tamboril] Applied new Tonalis tokens (res=4, variant=0, sub_variant=0, sub_sub_variant=0, "
            "live_input_style=0): 325 98 979 657 -1 -1 -1 -1 -1 -1 -1 -1 \n");
  ::testing::internal::CaptureStdout();
  // The setter and the direct refresh both arrive at the tokens already applied, so neither writes
  // a line.
  p.set_style_variant(0);
  p.update_tonalis_tokens();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // A new variant applies and logs at once while stopped.
  ::testing::internal::CaptureStdout();
  p.set_style_variant(1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[tamboril] Applied new Tonalis tokens (res=4, variant=1, sub_variant=0, sub_sub_variant=0, "
            "live_input_style=0): 325 99 980 658 -1 -1 -1 -1 -1 -1 -1 -1 \n");
  // A sub-sub-variant moves levels 3 and up only; below resolution 4 the cut
  // hides it, so the style stays as it is and no line is written.
  p.set_style_resolution(3);
  ::testing::internal::CaptureStdout();
  p.set_style_sub_sub_variant(40);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The preset is not cut, so level 3 is still visible in it: 657 + 1 = 658, without the 40.
  EXPECT_EQ(p.get_preset_tokens()[3], 658);
}

TEST(StyleSelection, SettersClamp) {
  TamborilProcessor p;
  ::testing::internal::CaptureStdout();
  // Variants are held to 0..1023 and the resolution to 0..12. Out-of-range values move to the
  // nearest end; they are neither wrapped nor rejected.
  p.set_style_variant(-5);
  EXPECT_EQ(p.style_variant_, 0);
  p.set_style_variant(5000);
  EXPECT_EQ(p.style_variant_, 1023);
  p.set_style_sub_variant(-1);
  EXPECT_EQ(p.style_sub_variant_, 0);
  p.set_style_sub_sub_variant(1024);
  EXPECT_EQ(p.style_sub_sub_variant_, 1023);
  p.set_style_resolution(20);
  EXPECT_EQ(p.style_resolution_, 12);
  p.set_style_resolution(-3);
  EXPECT_EQ(p.style_resolution_, 0);
  ::testing::internal::GetCapturedStdout();
}

TEST(StyleSelection, WhileRunningSettersOnlyStore) {
  TamborilProcessor p;
  p.live_input_style_ = 0.0f;
  p.set_style_tokens(kBase);
  ::testing::internal::CaptureStdout();
  p.update_tonalis_tokens();
  // Only the flag is set and no thread is started, so the test itself decides when the next
  // refresh happens.
  p.running_ = true;  // as while the inference thread runs
  p.set_style_variant(2);
  p.set_style_resolution(12);
  EXPECT_EQ(p.style_tokens_[1], 98);  // not yet applied
  p.update_tonalis_tokens();          // the loop's next refresh
  // One refresh picks up both stored changes: 98 + 2 = 100 from the variant, and level 11 is no
  // longer cut, giving 782 + 2 = 784.
  EXPECT_EQ(p.style_tokens_[1], 100);
  EXPECT_EQ(p.style_tokens_[11], 784);
  p.running_ = false;
  ::testing::internal::GetCapturedStdout();
}

TEST(StyleSelection, EmptyTextPromptMasksTheStyle) {
  TamborilProcessor p;
  p.live_input_style_ = 0.0f;
  ::testing::internal::CaptureStdout();
  p.set_style_tokens(kBase);
  p.update_tonalis_tokens();
  ASSERT_EQ(p.style_tokens_[0], 325);
  p.set_text_prompt("");
  p.update_tonalis_tokens();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.style_tokens_, std::vector<int>(12, -1));
  // The preset ignores the resolution, so its masks show that the base tokens themselves were
  // cleared.
  EXPECT_EQ(p.get_preset_tokens(), std::vector<int>(12, -1));
  // Without an engine a text prompt changes nothing, and the getters report
  // the engine-less defaults.
  p.set_text_prompt("warm strings");
  EXPECT_TRUE(p.get_use_tonalis_mapper());
  EXPECT_EQ(p.get_text_encoder_status(), 0);
}

TEST(StyleSelection, LiveWeightWithoutABlendKeepsThePromptTokens) {
  TamborilProcessor p;
  p.live_input_style_ = 0.5f;
  p.set_style_tokens(kBase);
  ::testing::internal::CaptureStdout();
  p.update_tonalis_tokens();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.style_tokens_, (std::vector<int>{325, 98, 979, 657, -1, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_NE(out.find("live_input_style=0.5)"), std::string::npos) << out;
  // The weight and the prompt of the request are recorded even though no blended tokens exist yet
  // and the plain prompt is applied.
  EXPECT_EQ(p.last_requested_live_weight_, 0.5f);
  EXPECT_EQ(p.last_requested_prompt_, kBase);  // the mixer blends the uncut prompt
}

}  // namespace
}  // namespace tamboril
