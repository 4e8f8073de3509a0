#pragma once
// Delay line of the manual latency calibration: replays the input delayed by
// a whole number of frames in place of the model. Used by the inference
// thread only.

#include <cstdint>
#include <vector>

namespace tamboril {

class ManualDelayModule {
 public:
  static constexpr int kSlots = 256;
  static constexpr int kFrameSamples = 1920;
  static constexpr float kQuietPeak = 0.005f;

  ManualDelayModule();

  // Stores one input frame (when has_input) and writes one output frame of
  // 1,920 samples per channel, delayed by delay_frames - pipeline_frames
  // (clamped to 0..255) frames. in_L/in_R may be null without input.
  void process_frame(const float* in_L, const float* in_R, float* out_L, float* out_R, int delay_frames,
                     int pipeline_frames, bool has_input, bool forced_silent);

  // Zeroes both lines and the counters; the slot distance stays.
  void clear();

  std::vector<float> buf_L_;
  std::vector<float> buf_R_;
  uint64_t write_frame_ = 0;
  uint64_t frames_written_ = 0;
  int last_module_delay_frames_ = -1;
};

}  // namespace tamboril
