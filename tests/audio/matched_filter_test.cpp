/*
 * Measures known delays in made-up recordings and checks the lag, the quality figures and the
 * verdict that come back. A filter first gets its reference signal; process() then takes a
 * recording, a baseline of room noise, the sample rate and the lowest sharpness to accept. Energy,
 * peak ratio and sharpness decide the verdict, but the lag can be right even when the verdict is a
 * failure. Some tests reuse one filter for several recordings, so a call must not depend on the
 * one before it. analyze_null() is static and compares two signals without any filter.
 */
#include "audio/matched_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include "audio/calibration_signals.h"
#include "audio/sweep_generator.h"

namespace tamboril::calibration {
namespace {

using testing::add_noise;
using testing::dbfs_to_rms;
using testing::delayed_sweep;
using testing::noise;

// Length of the engine's response recording: the 1 s signal plus a 1.5 s tail.
constexpr std::size_t kRecordingLength = 120000;

// The argument is the base-2 logarithm of the transform size: 2^17 = 131,072 samples, enough for
// the 120,000 of a recording. The reference has to be set before process(), which otherwise fails
// with "No reference sweep set".
MatchedFilter sweep_filter() {
  MatchedFilter filter(17);
  filter.set_reference_sweep(SweepGenerator::generate_log_sweep());
  return filter;
}

// The delay is in samples and may have a fraction. The two noise levels are separate so that a
// recording can be noisier than the baseline it is judged against.
struct DelayCase {
  double delay;
  double recording_noise_dbfs;
  double baseline_noise_dbfs;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// DelayCase; without it a failing case would be printed as raw bytes.
void PrintTo(const DelayCase& c, std::ostream* os) {
  *os << "delay " << c.delay << ", noise " << c.recording_noise_dbfs << " dBFS, baseline " << c.baseline_noise_dbfs
      << " dBFS";
}

// 1234.25 -> "1234p25"
std::string delay_name(double delay) {
  // std::to_string writes six decimals: 480 becomes "480.000000", then "480." and at last "480".
  // The search for the last non-zero character stops at the point at the latest, so the zero that
  // belongs to 480 is kept.
  std::string text = std::to_string(delay);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  for (char& ch : text) {
    // Test names may hold only letters, digits and underscores, so the point has to go.
    if (ch == '.') ch = 'p';
  }
  return text;
}

class MatchedFilterDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(MatchedFilterDelay, FindsTheDelayOfTheSweep) {
  const DelayCase c = GetParam();
  // The whole sweep must fit behind the delay: the longest case ends at 71,000 + 48,000 = 119,000
  // of the 120,000 samples. It also lies just inside the search limit of 72,000.
  std::vector<float> recorded = delayed_sweep(c.delay, kRecordingLength);
  add_noise(recorded, dbfs_to_rms(c.recording_noise_dbfs), 1);
  const std::vector<float> silence = noise(12000, dbfs_to_rms(c.baseline_noise_dbfs), 2);

  MatchedFilter filter = sweep_filter();
  const CalibrationResult r = filter.process(recorded, silence, 48000.0, 2.0f);
  // For a delay of 480.5 the nearest whole sample is off by 0.5, ten times this tolerance, so the
  // lag has to be interpolated between samples.
  EXPECT_NEAR(r.hardware_rtl_samples, c.delay, 0.05);
  EXPECT_DOUBLE_EQ(r.hardware_rtl_ms, r.hardware_rtl_samples / 48.0);
  // A frame here is 1920 samples, or 1/25 s at 48 kHz: a delay of 480 samples is 10 ms and 0.25
  // frames.
  EXPECT_DOUBLE_EQ(r.hardware_rtl_frames, r.hardware_rtl_samples / 1920.0);
  EXPECT_TRUE(r.success) << r.error_message;
  EXPECT_TRUE(r.quality.is_valid);
  EXPECT_EQ(r.quality.failure_reason, "");
  EXPECT_EQ(r.error_message, "");
  EXPECT_EQ(r.suggested_offset_frames, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Delays, MatchedFilterDelay,
                         ::testing::Values(DelayCase{480, -60, -60}, DelayCase{480.5, -60, -60},
                                           DelayCase{1234.25, -60, -60}, DelayCase{28000, -60, -60},
                                           DelayCase{40000, -60, -60}, DelayCase{71000, -60, -60},
                                           DelayCase{480, -20, -60}, DelayCase{480.5, -20, -60},
                                           DelayCase{1234.25, -20, -60}, DelayCase{28000, -20, -60}),
                         [](const ::testing::TestParamInfo<DelayCase>& param_info) {
                           // Gives names such as delay_480p5_noise_minus20dB; the level is negated
                           // because a minus sign is not allowed. The baseline level is left out,
                           // so two cases that differ only in it would get the same name, which
                           // GoogleTest rejects.
                           return "delay_" + delay_name(param_info.param.delay) + "_noise_minus" +
                                  std::to_string(static_cast<int>(-param_info.param.recording_noise_dbfs)) + "dB";
                         });

const char kQuietPrefix[] = "Microphone input too quiet. Turn up volume or move headphones closer (Energy ratio ";
// The text stops just before the measured ratio, which depends on the noise, so that a test can
// compare the fixed part alone.
const char kNoisyPrefix[] =
    "High background noise or weak response. Try a quieter room or move headphones closer (Peak/Noise ratio ";
const char kBluntPrefix[] =
    "Impulse response peak not sharp enough. Hold wired headphones still near the mic (Sharpness ";

std::string prefix_of(const std::string& text, const char* prefix) {
  // A text shorter than the prefix is returned whole, so an empty message shows up as a mismatch
  // and does not throw.
  return text.substr(0, std::string(prefix).size());
}

TEST(MatchedFilter, RecordingsWithoutAUsableResponseFailWithTheirReason) {
  MatchedFilter filter = sweep_filter();
  const std::vector<float> quiet_room = noise(12000, dbfs_to_rms(-60), 3);

  // Only noise, loud against a quiet baseline: no peak stands out.
  const std::vector<float> only_noise = noise(kRecordingLength, dbfs_to_rms(-20), 4);
  // The recording is 40 dB above the baseline, an energy ratio of about 100 where 10 is enough.
  // The energy test therefore passes, and the failure comes from the peak ratio.
  CalibrationResult r = filter.process(only_noise, quiet_room, 48000.0, 2.0f);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.quality.is_valid);
  EXPECT_LT(r.quality.peak_ratio, 15.0f);
  EXPECT_EQ(prefix_of(r.error_message, kNoisyPrefix), kNoisyPrefix) << r.error_message;
  EXPECT_EQ(r.quality.failure_reason, r.error_message);

  // Too quiet: the baseline is 1/8 of the recording's level. The energy test
  // is reported first even though the sharpness test fails too.
  std::vector<float> recorded = delayed_sweep(480, kRecordingLength);
  add_noise(recorded, dbfs_to_rms(-60), 5);
  double sum = 0.0;
  for (float v : recorded) sum += static_cast<double>(v) * v;
  const double recorded_rms = std::sqrt(sum / static_cast<double>(recorded.size()));
  // Samples of alternating sign and equal size have an RMS of exactly that size, so the ratio is
  // 8.0 up to rounding and the full message can be compared.
  std::vector<float> loud_room(12000);
  for (std::size_t i = 0; i < loud_room.size(); ++i)
    loud_room[i] = static_cast<float>((i % 2 ? 1 : -1) * recorded_rms / 8.0);
  // The bar of 100 makes the sharpness test fail as well, which is what puts the order of the
  // reasons to the test.
  r = filter.process(recorded, loud_room, 48000.0, 100.0f);
  EXPECT_FALSE(r.success);
  EXPECT_NEAR(r.quality.energy_ratio, 8.0f, 1e-3f);
  EXPECT_EQ(r.error_message,
            "Microphone input too quiet. Turn up volume or move headphones closer (Energy ratio 8.0 < 10.0)");
  EXPECT_NEAR(r.hardware_rtl_samples, 480.0, 0.05);  // the lag is reported anyway

  // Cut short: a 40,000-sample delay in a recording only 600 ms longer than
  // the signal loses the end of the sweep.
  std::vector<float> cut = delayed_sweep(40000, 76800);
  add_noise(cut, dbfs_to_rms(-60), 6);
  // The sweep would end at sample 88,000, so its last 11,200 samples are lost. What remains still
  // passes the energy and peak tests, but its peak is too blunt.
  r = filter.process(cut, quiet_room, 48000.0, 2.0f);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error_message,
            "Impulse response peak not sharp enough. Hold wired headphones still near the mic (Sharpness 1.6 < 2.0)");

  // An all-zero recording stays finite and fails on energy.
  const std::vector<float> zeros(kRecordingLength, 0.0f);
  // With no signal the peak, the floor and the neighbours are all zero; a division of zero by zero
  // would give NaN and fail the comparisons with 0.0 below.
  r = filter.process(zeros, quiet_room, 48000.0, 2.0f);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.quality.peak_ratio, 0.0f);
  EXPECT_EQ(r.quality.energy_ratio, 0.0f);
  EXPECT_EQ(r.quality.peak_sharpness, 0.0f);
  EXPECT_EQ(r.hardware_rtl_samples, 0.0);
  EXPECT_EQ(r.error_message,
            "Microphone input too quiet. Turn up volume or move headphones closer (Energy ratio 0.0 < 10.0)");
}

TEST(MatchedFilter, AmplitudeClippingStillYieldsTheDelay) {
  MatchedFilter filter = sweep_filter();
  std::vector<float> clipped = delayed_sweep(480, kRecordingLength, 10.0);
  // Clamping flattens the tops but leaves the zero crossings in place, so the timing that the
  // correlation relies on survives.
  for (float& v : clipped) v = std::clamp(v, -1.0f, 1.0f);
  add_noise(clipped, dbfs_to_rms(-60), 7);
  const CalibrationResult r = filter.process(clipped, noise(12000, dbfs_to_rms(-60), 8), 48000.0, 2.0f);
  EXPECT_TRUE(r.success) << r.error_message;
  EXPECT_NEAR(r.hardware_rtl_samples, 480.0, 0.05);
}

TEST(MatchedFilter, SearchIsLimitedToTheFirstSecondAndAHalf) {
  MatchedFilter filter = sweep_filter();
  // A strong echo at 80,000 samples (beyond 72,000) and a weaker one at 2,000.
  std::vector<float> recorded = delayed_sweep(80000, 131072);
  const std::vector<float> weak = delayed_sweep(2000, 131072, 0.3);
  for (std::size_t i = 0; i < recorded.size(); ++i) recorded[i] += weak[i];
  // The late echo is more than three times as strong as the early one, so an unlimited search
  // would report 80,000. The recording is long enough to hold that echo whole, up to sample
  // 128,000.
  const CalibrationResult r = filter.process(recorded, {}, 48000.0, 2.0f);
  EXPECT_NEAR(r.hardware_rtl_samples, 2000.0, 0.05);
}

// With a unit impulse as the reference the impulse response is the recording
// itself (up to a common scale), so the peak picking can be checked against
// hand-made responses: the window, the sub-sample lag, the floor that leaves
// out everything within 100 samples of the peak, and the sharpness over the
// five neighbours on each side.
TEST(MatchedFilter, ImpulseResponseMeasuresFollowTheirDefinitions) {
  MatchedFilter filter(17);
  std::vector<float> impulse(64, 0.0f);
  impulse[0] = 1.0f;
  filter.set_reference_sweep(impulse);

  std::vector<float> recorded(131072, 0.0f);
  for (std::size_t j = 0; j < 72000; ++j) recorded[j] = j % 2 ? 0.01f : -0.01f;  // the floor
  for (std::size_t j = 901; j < 1100; ++j) recorded[j] = 0.0f;
  // The 0.05 tolerance on the peak ratio is tight enough to notice if these two samples were
  // counted in the floor.
  recorded[900] = recorded[1100] = 0.5f;  // exactly 100 from the peak: not floor
  recorded[1000] = 1.0f;                  // the peak
  recorded[999] = 0.5f;
  // Negative on purpose: the parabola and the sharpness below use 0.25, so they work on
  // magnitudes.
  recorded[1001] = -0.25f;
  for (std::size_t j : {995, 996, 997, 998, 1002, 1003, 1004, 1005}) recorded[j] = 0.1f;
  for (std::size_t j = 72000; j < 73000; ++j) recorded[j] = 0.05f;  // beyond the window
  recorded[80000] = 2.0f;                                           // a larger peak out of reach
  const std::vector<float> silence(12000, 0.001f);

  // The sharpness is 1 / 0.155, about 6.45, so a bar of 6.4 lets it pass.
  const CalibrationResult r = filter.process(recorded, silence, 48000.0, 6.4f);
  // Parabola through 0.5, 1.0, 0.25: (0.5 - 0.25) / (2 * (0.5 - 2 + 0.25)).
  EXPECT_NEAR(r.hardware_rtl_samples, 999.9, 1e-4);
  // The peak of 1.0 over a floor of 0.01. The run of 0.05 beyond sample 72,000 would raise the
  // floor and lower this ratio if it were counted.
  EXPECT_NEAR(r.quality.peak_ratio, 100.0f, 0.05f);
  EXPECT_NEAR(r.quality.peak_sharpness, 1.0f / ((0.5f + 0.25f + 8 * 0.1f) / 10.0f), 1e-3f);
  double sum = 0.0;
  for (float v : recorded) sum += static_cast<double>(v) * v;
  // Energy is taken over the whole recording, not just the search window. The ratio is about 10.9;
  // without the 2.0 at sample 80,000 it would be about 9.4 and miss the required 10.
  EXPECT_NEAR(r.quality.energy_ratio, std::sqrt(sum / 131072.0) / 0.001, 1e-3);
  EXPECT_TRUE(r.success) << r.error_message;

  // The same response judged against a higher bar fails on sharpness alone.
  const CalibrationResult strict = filter.process(recorded, silence, 48000.0, 6.5f);
  // The comparison uses the unrounded 6.45 against 6.5, while the message rounds to one decimal,
  // hence "6.5 < 6.5".
  EXPECT_FALSE(strict.success);
  EXPECT_EQ(strict.error_message,
            "Impulse response peak not sharp enough. Hold wired headphones still near the mic (Sharpness 6.5 < 6.5)");
}

TEST(MatchedFilter, EmptyBaselineCountsAsFaintNoise) {
  MatchedFilter filter = sweep_filter();
  const std::vector<float> recorded = delayed_sweep(480, kRecordingLength);
  double sum = 0.0;
  for (float v : recorded) sum += static_cast<double>(v) * v;
  const CalibrationResult r = filter.process(recorded, {}, 48000.0, 2.0f);
  // An empty baseline stands for an RMS of 1e-4, which is -80 dBFS, so the ratio stays finite.
  EXPECT_NEAR(r.quality.energy_ratio, std::sqrt(sum / kRecordingLength) / 1e-4, 0.01);
  EXPECT_TRUE(r.success) << r.error_message;
}

TEST(MatchedFilter, MissingReferenceAndEmptyRecording) {
  MatchedFilter fresh(17);
  // The set-up comes from the constructor and is separate from the reference: a new filter has the
  // first without the second.
  EXPECT_TRUE(fresh.has_setup());
  const std::vector<float> recorded = delayed_sweep(480, 60000);
  CalibrationResult r = fresh.process(recorded, {}, 44100.0, 2.0f);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error_message, "No reference sweep set");
  // The rate passed in is reported even on failure, while the measured values stay at zero.
  EXPECT_EQ(r.sample_rate, 44100.0);
  EXPECT_EQ(r.hardware_rtl_ms, 0.0);
  EXPECT_EQ(r.quality.peak_ratio, 0.0f);

  MatchedFilter filter = sweep_filter();
  r = filter.process({}, {}, 48000.0, 2.0f);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error_message, "Recorded signal is empty");
}

TEST(MatchedFilter, MovesHandOverTheTransforms) {
  MatchedFilter a = sweep_filter();
  MatchedFilter b(std::move(a));
  // The moved-from filter is used on purpose: it must answer with an ordinary failure, not touch
  // transforms it has given away.
  EXPECT_FALSE(a.has_setup());
  EXPECT_EQ(a.process(delayed_sweep(480, 60000), {}, 48000.0, 2.0f).error_message, "No reference sweep set");
  a.set_reference_sweep(SweepGenerator::generate_log_sweep());  // no set-up: nothing happens
  EXPECT_FALSE(a.has_reference());

  MatchedFilter c(10);
  c = std::move(b);
  EXPECT_FALSE(b.has_setup());
  // The target was built with 2^10 points, so 131,072 shows that the size moved along with the
  // transforms.
  EXPECT_EQ(c.fft_size(), 131072u);
  MatchedFilter& alias = c;
  // A self-move: releasing the target's transforms before taking over the source's would leave the
  // filter without any. The measurement that follows shows that the reference survived too.
  c = std::move(alias);
  EXPECT_TRUE(c.has_setup());
  const CalibrationResult r = c.process(delayed_sweep(480, kRecordingLength), {}, 48000.0, 2.0f);
  EXPECT_TRUE(r.success);
  EXPECT_NEAR(r.hardware_rtl_samples, 480.0, 0.05);
}

// The click train locates the delay as precisely as the sweep, but its
// impulse response is a 1500 Hz burst: no peak stands clear of its neighbours.
TEST(MatchedFilter, ClickTrainFindsTheDelayButIsNeverSharp) {
  MatchedFilter filter(17);
  const std::vector<float> clicks = SweepGenerator::generate_click_train(48000, 120, 1.0, 0.6f);
  filter.set_reference_sweep(clicks);
  for (double delay : {480.0, 12345.0, 40000.0}) {
    std::vector<float> recorded(kRecordingLength, 0.0f);
    // Whole-sample delays need no interpolation, just a shift. The train must not be longer than
    // 80,000 samples, or the largest delay would write past the end of the recording.
    for (std::size_t i = 0; i < clicks.size(); ++i) recorded[i + static_cast<std::size_t>(delay)] = clicks[i];
    add_noise(recorded, dbfs_to_rms(-60), 9);
    const CalibrationResult r = filter.process(recorded, noise(12000, dbfs_to_rms(-60), 10), 48000.0, 2.0f);
    std::printf("click train, delay %.0f: lag %.3f, peak ratio %.1f, energy ratio %.2f, sharpness %.3f\n", delay,
                r.hardware_rtl_samples, r.quality.peak_ratio, r.quality.energy_ratio, r.quality.peak_sharpness);
    EXPECT_NEAR(r.hardware_rtl_samples, delay, 0.05);
    // About 1.31 is well under the bar of 2.0, which is why the verdict is a failure although the
    // lag is exact.
    EXPECT_NEAR(r.quality.peak_sharpness, 1.31f, 0.05f);
    EXPECT_FALSE(r.success);
  }
}

TEST(MatchedFilter, NullAnalysis) {
  // White noise with silent edges, and the same noise 24 samples later.
  std::vector<float> a = noise(4000, 0.1, 11);
  // The silent edges make the shift lossless: the 24 samples that fall off the end are zeros, so
  // the second signal is a complete delayed copy.
  std::fill(a.begin(), a.begin() + 200, 0.0f);
  std::fill(a.end() - 200, a.end(), 0.0f);
  std::vector<float> b(a.size(), 0.0f);
  std::copy(a.begin(), a.end() - 24, b.begin() + 24);
  NullAnalysis n = MatchedFilter::analyze_null(a.data(), a.data(), a.size(), 500, 48000.0);
  // Equal signals leave no residue, whose level in decibels would be minus infinity; -120 is the
  // floor reported in its place.
  EXPECT_EQ(n.null_depth_db, -120.0f);
  EXPECT_EQ(n.best_lag_samples, 0.0f);
  EXPECT_EQ(n.best_lag_ms, 0.0f);
  EXPECT_NEAR(n.correlation, 1.0f, 1e-6f);

  n = MatchedFilter::analyze_null(a.data(), b.data(), a.size(), 500, 48000.0);
  // A positive lag means that the second signal is the later one; swapping the two turns the sign.
  // At 48 kHz 24 samples are 0.5 ms.
  EXPECT_EQ(n.best_lag_samples, 24.0f);
  EXPECT_FLOAT_EQ(n.best_lag_ms, 0.5f);
  EXPECT_GT(n.correlation, 0.99f);
  EXPECT_GT(n.null_depth_db, -120.0f);
  n = MatchedFilter::analyze_null(b.data(), a.data(), a.size(), 500, 48000.0);
  EXPECT_EQ(n.best_lag_samples, -24.0f);
  // The lag range is min(count / 4, max_lag): 24 is out of reach of +-10.
  n = MatchedFilter::analyze_null(a.data(), b.data(), a.size(), 10, 48000.0);
  EXPECT_LE(std::fabs(n.best_lag_samples), 10.0f);
  // White noise hardly resembles itself at a wrong lag, so the correlation stays low when the true
  // one cannot be reached.
  EXPECT_LT(n.correlation, 0.5f);

  n = MatchedFilter::analyze_null(nullptr, a.data(), a.size(), 500, 48000.0);
  EXPECT_EQ(n.null_depth_db, -120.0f);
  // A null pointer gives the same depth as a perfect match; the correlation, 0 here and 1 there,
  // tells them apart.
  EXPECT_EQ(n.correlation, 0.0f);
  const std::vector<float> silent(4000, 0.0f);
  n = MatchedFilter::analyze_null(a.data(), silent.data(), 4000, 500, 48000.0);
  EXPECT_GT(n.null_depth_db, -120.0f);
  EXPECT_EQ(n.best_lag_samples, 0.0f);
  // A silent signal has no energy to normalise by, so the correlation is 0 and not NaN.
  EXPECT_EQ(n.correlation, 0.0f);
}

}  // namespace
}  // namespace tamboril::calibration
