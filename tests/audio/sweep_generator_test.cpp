/*
 * Checks the sample values of the generated log sweep and click train against figures worked out
 * independently. The sweep tests rebuild the signal without its fades from the configuration,
 * compare samples exactly where no fade reaches, and apply the expected fade weight by hand at
 * chosen samples inside the fades. The click tests rely on positions alone: which samples may be
 * non-zero, and where the burst peaks. Degenerate settings must still give a buffer of full
 * length, filled with zeros.
 */
#include "audio/sweep_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tamboril::calibration {
namespace {

// The phase is the integral of a frequency rising exponentially from start_hz to end_hz, so it is
// zero at sample 0. Everything stays in double and callers cast once at the end, which the exact
// comparisons depend on.
double unfaded_sweep(const SweepConfig& c, double i) {
  const double l = std::log(c.end_hz / c.start_hz);
  const double k = 2.0 * std::numbers::pi * c.start_hz * c.duration_s / l;
  return c.amplitude * std::sin(k * (std::exp(l * i / (c.sample_rate * c.duration_s)) - 1.0));
}

float peak_abs(const std::vector<float>& x) {
  float p = 0.0f;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

TEST(SweepGenerator, DefaultSweepHasTheCalibrationShape) {
  const SweepConfig config;
  const std::vector<float> x = SweepGenerator::generate_log_sweep();
  ASSERT_EQ(x.size(), 48000u);
  EXPECT_EQ(x.front(), 0.0f);
  EXPECT_EQ(x.back(), 0.0f);
  EXPECT_LE(peak_abs(x), 0.6f);
  EXPECT_GT(peak_abs(x), 0.5999f);
  // 240-sample raised-cosine fades; everything between is the bare sweep.
  for (int i : {240, 1000, 30000, 47759}) {
    EXPECT_EQ(x[i], static_cast<float>(unfaded_sweep(config, i))) << i;
  }
  for (int i : {239, 47760}) {
    EXPECT_NE(x[i], static_cast<float>(unfaded_sweep(config, i))) << i;
  }
  // Halfway through the fade the weight is 0.5 * (1 - cos(pi * 120 / 240)) = 0.5.
  EXPECT_FLOAT_EQ(x[120], static_cast<float>(unfaded_sweep(config, 120) * 0.5));
  EXPECT_EQ(SweepGenerator::generate_log_sweep(config), x);
}

// Equal frequencies make the logarithm of their ratio zero, and the phase formula divides by it.
TEST(SweepGenerator, NonRisingSweepIsSilent) {
  SweepConfig config;
  config.end_hz = config.start_hz;
  const std::vector<float> x = SweepGenerator::generate_log_sweep(config);
  ASSERT_EQ(x.size(), 48000u);
  EXPECT_EQ(peak_abs(x), 0.0f);
}

TEST(SweepGenerator, FadesAreLimitedToHalfTheSweep) {
  SweepConfig config;
  config.duration_s = 0.004;
  const std::vector<float> x = SweepGenerator::generate_log_sweep(config);
  ASSERT_EQ(x.size(), 192u);
  // 0.004 s is 192 samples, so each fade gets 96. Samples 95 and 96 mirror each other (191 - 96 =
  // 95) and share this weight.
  const double w95 = 0.5 * (1.0 - std::cos(std::numbers::pi * 95.0 / 96.0));
  EXPECT_FLOAT_EQ(x[95], static_cast<float>(static_cast<float>(unfaded_sweep(config, 95)) * w95));
  EXPECT_FLOAT_EQ(x[96], static_cast<float>(static_cast<float>(unfaded_sweep(config, 96)) * w95));
  EXPECT_EQ(x.front(), 0.0f);
  EXPECT_EQ(x.back(), 0.0f);
}

// At 120 bpm the bursts start 48000 * 60 / 120 = 24000 samples apart. Sample 0 of a burst is
// itself zero, so its non-zero part begins at sample 1.
TEST(SweepGenerator, ClickTrainHasTwoBurstsPerSecondAt120Bpm) {
  const std::vector<float> x = SweepGenerator::generate_click_train(48000, 120, 1.0, 0.6f);
  ASSERT_EQ(x.size(), 48000u);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const bool in_click = (i >= 1 && i < 120) || (i >= 24001 && i < 24120);
    if (in_click) {
      EXPECT_NE(x[i], 0.0f) << i;
    } else {
      ASSERT_EQ(x[i], 0.0f) << i;
    }
  }
  // The burst's largest magnitude is at sample 56, where the 1500 Hz tone is
  // at -1; its centre sample is smaller.
  EXPECT_NEAR(x[56], -0.588f, 0.0005f);
  EXPECT_NEAR(peak_abs(x), 0.588f, 0.0005f);
  // The tone has 32 samples per cycle, so sample 60 lies at 1.875 cycles: 0.6 * -0.707 = -0.424.
  EXPECT_NEAR(x[60], -0.424f, 0.0005f);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(x[24000 + i], x[i]) << i;
}

TEST(SweepGenerator, ClickTrainEdgeCases) {
  const std::vector<float> half = SweepGenerator::generate_click_train(48000, 120, 0.5, 0.6f);
  ASSERT_EQ(half.size(), 24000u);
  EXPECT_NE(half[56], 0.0f);
  // Half a second ends just where the second burst would start, leaving the 119 non-zero samples
  // of the first.
  EXPECT_EQ(std::count_if(half.begin(), half.end(), [](float v) { return v != 0.0f; }), 119);

  // The beats would be 0.00288 samples apart, less than one sample.
  const std::vector<float> fast = SweepGenerator::generate_click_train(48000, 1e9, 1.0, 0.6f);
  ASSERT_EQ(fast.size(), 48000u);
  EXPECT_EQ(peak_abs(fast), 0.0f);
}

}  // namespace
}  // namespace tamboril::calibration
