#pragma once
// The output render block: fills one device cycle of 48 kHz stereo float
// audio from the processor's two output rings, or from the calibration
// engine while a calibration plays. Real-time code: no allocation, no lock
// of its own; only the calibration engine's mutex while it plays its test
// signal.

#include <atomic>
#include <cstdint>

#include "audio/calibration_engine.h"
#include "processor/ring_buffer.h"

namespace tamboril::audio {

// What the output audio thread reads of the processor.
struct OutputSources {
  RingBuffer* ring_L = nullptr;
  RingBuffer* ring_R = nullptr;
  const std::atomic<float>* volume = nullptr;
  const std::atomic<float>* output_gain_db = nullptr;
  const std::atomic<bool>* file_output = nullptr;
  calibration::CalibrationEngine* calibration = nullptr;  // may be null
};

class OutputRenderer {
 public:
  explicit OutputRenderer(const OutputSources& sources) : src_(sources) {}

  // One device cycle. `right` may be the same buffer as `left` (a device
  // with a single buffer): both rings are then popped into it, the right
  // ring last, and only the left gain is applied. `uptime_ns` is the
  // monotonic clock read at the start of the cycle.
  void render(float* left, float* right, std::uint32_t frames, std::uint64_t uptime_ns);

  // Underruns so far (output audio thread only).
  std::int32_t underrun_count() const { return underrun_count_; }

 private:
  OutputSources src_;
  std::int32_t underrun_count_ = 0;
};

}  // namespace tamboril::audio
