#pragma once
// Test helpers: the calibration sweep evaluated at any (fractional) sample
// position, and reproducible white noise.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace tamboril::calibration::testing {

// The default sweep (48 kHz, 100 Hz to 12 kHz, 1 s, 240-sample raised-cosine
// fades, amplitude 0.6) as a continuous function of the sample position; at
// whole positions it equals the generated sweep.
inline double sweep_at(double pos) {
  constexpr double kN = 48000.0;
  constexpr double kFade = 240.0;
  if (pos < 0.0 || pos > kN - 1.0) return 0.0;
  const double l = std::log(12000.0 / 100.0);
  const double k = 2.0 * std::numbers::pi * 100.0 / l;
  double x = 0.6 * std::sin(k * (std::exp(l * pos / kN) - 1.0));
  if (pos < kFade) x *= 0.5 * (1.0 - std::cos(std::numbers::pi * pos / kFade));
  const double from_end = kN - 1.0 - pos;
  if (from_end < kFade) x *= 0.5 * (1.0 - std::cos(std::numbers::pi * from_end / kFade));
  return x;
}

// `length` samples holding the sweep delayed by `delay` samples, times `gain`.
inline std::vector<float> delayed_sweep(double delay, std::size_t length, double gain = 1.0) {
  std::vector<float> y(length, 0.0f);
  for (std::size_t i = 0; i < length; ++i) y[i] = static_cast<float>(gain * sweep_at(static_cast<double>(i) - delay));
  return y;
}

inline double dbfs_to_rms(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

inline void add_noise(std::vector<float>& x, double rms, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(0.0, rms);
  for (float& v : x) v = static_cast<float>(v + dist(rng));
}

inline std::vector<float> noise(std::size_t length, double rms, std::uint32_t seed) {
  std::vector<float> x(length, 0.0f);
  add_noise(x, rms, seed);
  return x;
}

}  // namespace tamboril::calibration::testing
