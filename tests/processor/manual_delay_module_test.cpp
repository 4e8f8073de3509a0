#include "processor/manual_delay_module.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tamboril {
namespace {

constexpr int kN = 1920;

// One step of a script: what the loop hands the module for one frame.
struct Step {
  int delay = 100;
  bool input = true;
  bool forced = false;
  float left = 0.0f;  // 0 = use the frame number
  float right = 0.0f;
};

// Runs `frames` frames; input frame k (1-based, counting frames with input)
// holds +k/1000 on the left and -k/1000 on the right unless overridden.
// Returns, per frame, the left input frame number it played (0 = silent,
// or the raw value * 1000 when overridden), and the right one.
struct Played {
  std::vector<int> left, right;
};

Played run(ManualDelayModule& m, const std::vector<Step>& steps) {
  Played p;
  std::vector<float> in_L(kN), in_R(kN), out_L(kN), out_R(kN);
  int k = 0;
  for (const Step& s : steps) {
    if (s.input) ++k;
    std::fill(in_L.begin(), in_L.end(), s.left != 0.0f ? s.left : k / 1000.0f);
    std::fill(in_R.begin(), in_R.end(), s.right != 0.0f ? s.right : -k / 1000.0f);
    std::fill(out_L.begin(), out_L.end(), 9.0f);
    std::fill(out_R.begin(), out_R.end(), 9.0f);
    m.process_frame(s.input ? in_L.data() : nullptr, s.input ? in_R.data() : nullptr, out_L.data(), out_R.data(),
                    s.delay, 6, s.input, s.forced);
    EXPECT_EQ(out_L[0], out_L[kN - 1]);
    p.left.push_back(static_cast<int>(std::lround(out_L[0] * 1000.0f)));
    p.right.push_back(static_cast<int>(std::lround(out_R[0] * 1000.0f)));
  }
  return p;
}

std::vector<Step> repeat(int n, Step s) { return std::vector<Step>(n, s); }

int first_audible(const std::vector<int>& played) {
  for (size_t i = 0; i < played.size(); ++i) {
    if (played[i] != 0) return static_cast<int>(i) + 1;
  }
  return 0;
}

TEST(ManualDelayModuleTest, Construction) {
  ManualDelayModule m;
  EXPECT_EQ(m.buf_L_.size(), 491520u);
  EXPECT_EQ(m.buf_R_.size(), 491520u);
  EXPECT_EQ(m.write_frame_, 0u);
  EXPECT_EQ(m.frames_written_, 0u);
  EXPECT_EQ(m.last_module_delay_frames_, -1);
}

TEST(ManualDelayModuleTest, DistanceAndFirstAudibleFrame) {
  struct Case {
    int delay;
    int s;
    int first;  // first audible frame, playing input frame 1
  } cases[] = {
      {100, 94, 95}, {300, 255, 256},   {261, 255, 256},       {7, 1, 2}, {6, 0, 1}, {3, 0, 1},
      {-50, 0, 1},   {INT32_MIN, 0, 1}, {INT32_MAX, 255, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    ManualDelayModule m;
    Step s;
    s.delay = c.delay;
    const Played p = run(m, repeat(300, s));
    EXPECT_EQ(m.last_module_delay_frames_, c.s);
    EXPECT_EQ(first_audible(p.left), c.first);
    EXPECT_EQ(p.left[c.first - 1], 1);
    EXPECT_EQ(p.right[c.first - 1], -1);
    // From then on the distance stays constant.
    EXPECT_EQ(p.left[299], 300 - c.s);
  }
}

TEST(ManualDelayModuleTest, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> left, right;  // expected of the last frames
  };
  Step d2;  // delay 8 -> s = 2
  d2.delay = 8;
  Step none = d2;
  none.input = false;
  Step forced = d2;
  forced.forced = true;
  Step left_quiet = d2;
  left_quiet.left = 0.004f;
  left_quiet.right = 0.5f;
  Step right_quiet = d2;
  right_quiet.left = -0.25f;
  right_quiet.right = 0.001f;
  Step both_quiet = d2;
  both_quiet.left = 0.003f;
  both_quiet.right = -0.002f;
  Step d0;
  d0.delay = 6;
  d0.left = 0.004f;
  d0.right = 0.5f;

  const std::vector<Case> cases = {
      {"frames without input play silence and do not advance",
       {d2, d2, none, none, d2, d2},
       {0, 0, 0, 0, 1, 2},
       {0, 0, 0, 0, -1, -2}},
      {"forced silence stores and advances, then the replay continues",
       {d2, forced, forced, forced, d2, d2},
       {0, 0, 0, 0, 3, 4},
       {0, 0, 0, 0, -3, -4}},
      {"a quiet left channel takes the right one", {d0}, {500}, {500}},
      {"a quiet right channel takes the left one", {right_quiet, right_quiet, right_quiet}, {0, 0, -250}, {0, 0, -250}},
      {"two quiet channels keep their own", {both_quiet, both_quiet, both_quiet}, {0, 0, 3}, {0, 0, -2}},
      {"the copy is stored, not applied at read-out", {left_quiet, left_quiet, d2}, {0, 0, 500}, {0, 0, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualDelayModule m;
    const Played p = run(m, c.steps);
    const size_t tail = c.left.size();
    EXPECT_EQ(std::vector<int>(p.left.end() - tail, p.left.end()), c.left);
    EXPECT_EQ(std::vector<int>(p.right.end() - tail, p.right.end()), c.right);
  }
}

TEST(ManualDelayModuleTest, ChangingTheDelayClears) {
  ManualDelayModule m;
  Step s;
  std::vector<Step> steps = repeat(150, s);
  s.delay = 110;
  auto more = repeat(120, s);
  steps.insert(steps.end(), more.begin(), more.end());
  const Played p = run(m, steps);
  EXPECT_EQ(p.left[149], 150 - 94);
  // 104 silent frames after the change, then input frame 151 (the first
  // after the change).
  for (int i = 150; i < 254; ++i) ASSERT_EQ(p.left[i], 0) << i;
  EXPECT_EQ(p.left[254], 151);
  EXPECT_EQ(m.last_module_delay_frames_, 104);

  m.clear();
  EXPECT_EQ(m.frames_written_, 0u);
  EXPECT_EQ(m.write_frame_, 0u);
  EXPECT_EQ(m.last_module_delay_frames_, 104);
  for (float v : m.buf_L_) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace tamboril
