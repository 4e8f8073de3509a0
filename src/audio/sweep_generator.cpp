/*
 * Builds test signals as float vectors of samples at the caller's rate. Durations become sample
 * counts through one rounding helper, and each buffer starts silent, so settings that allow no
 * sweep or click give silence, not an error. The sweep is written whole and then scaled at both
 * ends, while the click train renders one burst and adds it at each beat.
 */
#include "audio/sweep_generator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace tamboril::calibration {
namespace {

// round() half away from zero, as a sample count; negatives and NaN give 0.
std::size_t rounded_count(double value) {
  const double r = std::round(value);
  return r > 0.0 ? static_cast<std::size_t>(r) : 0;
}

}  // namespace

std::vector<float> SweepGenerator::generate_log_sweep(const SweepConfig& config) {
  const std::size_t n_samples = rounded_count(config.sample_rate * config.duration_s);
  std::vector<float> x(n_samples, 0.0f);
  const double l = std::log(config.end_hz / config.start_hz);
  // An end not above the start, or a NaN ratio, leaves full-length silence; l is a divisor below.
  if (!(l > 0.0) || n_samples == 0) return x;

  const double pi = std::numbers::pi;
  // Makes the frequency start at start_hz and grow exponentially towards end_hz. The defaults give
  // l = ln(120) = 4.787 and k = 2 * pi * 100 / 4.787, about 131.2.
  const double k = 2.0 * pi * config.start_hz * config.duration_s / l;
  const double span = config.sample_rate * config.duration_s;
  const double amplitude = config.amplitude;
  for (std::size_t i = 0; i < n_samples; ++i) {
    const double t = static_cast<double>(i);
    x[i] = static_cast<float>(amplitude * std::sin(k * (std::exp(l * t / span) - 1.0)));
  }

  // The half-length cap keeps the two fades from overlapping; the defaults fade 240 of 48000
  // samples.
  const std::size_t fade_in = std::min(n_samples / 2, rounded_count(config.sample_rate * config.fade_in_s));
  for (std::size_t i = 0; i < fade_in; ++i) {
    x[i] =
        static_cast<float>(x[i] * (0.5 * (1.0 - std::cos(pi * static_cast<double>(i) / static_cast<double>(fade_in)))));
  }
  const std::size_t fade_out = std::min(n_samples / 2, rounded_count(config.sample_rate * config.fade_out_s));
  for (std::size_t i = 0; i < fade_out; ++i) {
    float& s = x[n_samples - 1 - i];
    s = static_cast<float>(s * (0.5 * (1.0 - std::cos(pi * static_cast<double>(i) / static_cast<double>(fade_out)))));
  }
  return x;
}

std::vector<float> SweepGenerator::generate_log_sweep() { return generate_log_sweep(SweepConfig{}); }

std::vector<float> SweepGenerator::generate_click_train(double sample_rate, double bpm, double duration_s,
                                                        float amplitude) {
  const std::size_t total = rounded_count(sample_rate * duration_s);
  std::vector<float> x(total, 0.0f);
  const std::size_t period = rounded_count(60.0 / bpm * sample_rate);
  const std::size_t click_len = rounded_count(sample_rate * 0.0025);
  // A zero period would keep the placing loop below from advancing.
  if (period == 0 || click_len == 0) return x;

  const double pi = std::numbers::pi;
  const double n = static_cast<double>(click_len);
  std::vector<float> click(click_len);
  for (std::size_t i = 0; i < click_len; ++i) {
    const double t = static_cast<double>(i);
    // At 48 kHz the burst has 120 samples, centre 60 and deviation 20.
    const double z = (t - n / 2.0) / (n / 6.0);
    click[i] = static_cast<float>(static_cast<double>(amplitude) * std::exp(-0.5 * z * z) *
                                  std::sin(2.0 * pi * 1500.0 * t / sample_rate));
  }
  // A burst that would pass the end is left out whole.
  for (std::size_t offset = 0; offset + click_len <= total; offset += period) {
    for (std::size_t i = 0; i < click_len; ++i) x[offset + i] += click[i];
  }
  return x;
}

}  // namespace tamboril::calibration
