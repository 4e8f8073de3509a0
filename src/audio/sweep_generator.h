#pragma once
// The two latency test signals: an exponential sine sweep and a click train
// of short tone bursts.

#include <vector>

namespace tamboril::calibration {

struct SweepConfig {
  double sample_rate = 48000.0;
  double start_hz = 100.0;
  double end_hz = 12000.0;
  double duration_s = 1.0;
  double fade_in_s = 0.005;
  double fade_out_s = 0.005;
  float amplitude = 0.6f;
};

class SweepGenerator {
 public:
  static std::vector<float> generate_log_sweep(const SweepConfig& config);
  static std::vector<float> generate_log_sweep();

  // Gaussian-windowed 1500 Hz bursts of 2.5 ms, one per beat.
  static std::vector<float> generate_click_train(double sample_rate, double bpm, double duration_s, float amplitude);
};

}  // namespace tamboril::calibration
