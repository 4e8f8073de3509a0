#pragma once
// Outcome of one latency measurement: the verdict of the deconvolution and
// the round-trip figures derived from it.

#include <string>

namespace tamboril::calibration {

struct CalibrationQuality {
  float peak_ratio = 0.0f;
  float energy_ratio = 0.0f;
  float peak_sharpness = 0.0f;
  bool is_valid = false;
  std::string failure_reason;
};

struct CalibrationResult {
  bool success = false;
  double sample_rate = 48000.0;
  double hardware_rtl_ms = 0.0;
  double hardware_rtl_samples = 0.0;  // at sample_rate
  double hardware_rtl_frames = 0.0;   // in 1,920-sample model frames
  double suggested_offset_frames = 0.0;
  CalibrationQuality quality;
  std::string error_message;
};

}  // namespace tamboril::calibration
