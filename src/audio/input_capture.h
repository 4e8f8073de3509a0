#pragma once
// The capture record shared by the main thread and the input audio thread:
// it picks the two source channels chosen by the input channel mode, keeps
// two peak meters, resamples to 48 kHz when the device runs at another rate
// and pushes the samples into the processor's two microphone rings (and to
// the calibration engine while it records).
//
// Buffers and the converter are made by configure() on the main thread
// while capture is stopped; process() runs on the input audio thread and
// allocates nothing: the converter (libsamplerate) works in buffers it made
// when it was created, and its reset only clears them. A converter reset is
// requested by the main thread and carried out by the input thread before
// its next chunk.

#include <samplerate.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio/calibration_engine.h"
#include "processor/ring_buffer.h"

namespace tamboril::audio {

// What the input audio thread touches of the processor.
struct InputSinks {
  RingBuffer* ring_mic_L = nullptr;
  RingBuffer* ring_mic_R = nullptr;
  const std::atomic<int>* input_channel_mode = nullptr;
  calibration::CalibrationEngine* calibration = nullptr;  // may be null
};

// Device channels that feed left and right for `mode` on a device of
// `channels` channels: 0 gives (0, 1); m > 0 gives (m-1, m-1); m < 0 gives
// (-m-1, -m). A left channel out of range becomes 0, a right channel out of
// range becomes the left one.
std::pair<int, int> input_source_channels(int mode, int channels);

// ceil(48000 / rate * 512) + 32: one chunk at the device rate plus margin.
std::uint32_t resampled_capacity_for(double device_rate);

class InputCapture {
 public:
  static constexpr std::uint32_t kChunkFrames = 512;
  static constexpr double kTargetRate = 48000.0;

  explicit InputCapture(const InputSinks& sinks);
  ~InputCapture();
  InputCapture(const InputCapture&) = delete;
  InputCapture& operator=(const InputCapture&) = delete;

  // Main thread, capture stopped. Sizes the chunk buffers and, when `rate`
  // differs from 48 kHz by more than 0.5 Hz, builds the converter. On
  // failure the buffers are released and `log_line` holds the message.
  bool configure(double rate, std::uint32_t channels, std::uint32_t max_frames, std::string* log_line);
  // Frees buffers and converter; flags and peaks stay.
  void release();

  bool configured() const { return capture_left_ != nullptr; }
  bool has_converter() const { return converter_ != nullptr; }
  std::uint32_t resampled_capacity() const { return static_cast<std::uint32_t>(resampled_left_buf_.size()); }
  std::uint32_t channels() const { return channels_; }
  std::uint32_t max_frames() const { return max_frames_; }
  std::uint32_t chunk_frames() const { return chunk_frames_; }
  double rate() const { return rate_; }

  // Input audio thread: `frames` interleaved frames of channels() channels,
  // stamped with the monotonic clock read once at the start of the callback.
  void process(const float* interleaved, std::uint32_t frames, std::uint64_t t0_ns);

  // Main thread: the input thread resets the converter before its next chunk.
  void request_converter_reset() { reset_converter.store(true); }
  // Read-and-clear of both peaks.
  void take_peaks(float& left, float& right);
  void clear_peaks();

  std::atomic<float> peak_left{0.0f};
  std::atomic<float> peak_right{0.0f};
  std::atomic<bool> enabled{false};
  std::atomic<bool> reset_converter{false};

 private:
  void push_chunk(const float* l, const float* r, std::uint32_t n, std::uint64_t t0_ns, std::uint64_t frame_offset);
  void convert_chunk(std::uint32_t n, std::uint64_t t0_ns, std::uint64_t& frame_offset);

  InputSinks sinks_;
  double rate_ = 0.0;
  std::uint32_t channels_ = 0;
  std::uint32_t max_frames_ = 0;
  std::uint32_t chunk_frames_ = 0;
  std::vector<float> capture_left_buf_, capture_right_buf_;
  std::vector<float> resampled_left_buf_, resampled_right_buf_;
  float* capture_left_ = nullptr;
  float* capture_right_ = nullptr;
  float* resampled_left_ = nullptr;
  float* resampled_right_ = nullptr;
  // The converter works on interleaved stereo: one chunk in, what it gives
  // back out.
  SRC_STATE* converter_ = nullptr;
  double ratio_ = 1.0;
  std::vector<float> convert_in_, convert_out_;
};

}  // namespace tamboril::audio
