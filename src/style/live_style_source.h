// The live style of one input: the last ten seconds of mono audio, turned
// once a second into a 16 kHz window for the style model's audio encoder,
// and the decayed history of the embeddings that come back.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tamboril {

class LiveStyleSource {
 public:
  static constexpr int kFrameSamples = 1920;                         // one 40 ms frame at 48 kHz
  static constexpr int kRingSamples = 480000;                        // 10 s at 48 kHz
  static constexpr int kRingFrames = kRingSamples / kFrameSamples;   // 250
  static constexpr int kWarmupFrames = 200;                          // 8 s before the first window
  static constexpr int kCapturePeriodFrames = 25;                    // one window a second
  static constexpr int kWindowSamples = 160000;                      // 10 s at 16 kHz
  static constexpr int kDecimation = kRingSamples / kWindowSamples;  // 3
  static constexpr int kEmbeddingSize = 768;
  static constexpr size_t kHistoryLength = 30;
  static constexpr float kRmsFloor = 0.005f;
  static constexpr float kTargetPeak = 0.95f;
  static constexpr float kMaxGain = 16.0f;

  explicit LiveStyleSource(std::string name);
  LiveStyleSource(const LiveStyleSource&) = delete;
  LiveStyleSource& operator=(const LiveStyleSource&) = delete;

  // Inference thread: adds one frame of kFrameSamples mono samples; true when
  // a new window has just been handed over (the mixer's encode thread should
  // then be woken). Allocates nothing.
  bool push_frame(const float* samples);

  // Encode thread: resizes `window` to kWindowSamples, then swaps its storage
  // with the pending window, if there is one.
  bool take_window(std::vector<float>& window);

  // Encode thread: adds an embedding of kEmbeddingSize floats to the history
  // and recomputes the current embedding. A zero embedding is ignored.
  void set_embedding(const float* embedding);

  // Blend thread: copies the current embedding; false (and `embedding`
  // untouched) until one exists.
  bool get_embedding(std::vector<float>& embedding) const;

  // Weight factor between neighbouring history entries: the float nearest to
  // 0.1^(1/29), so the 30th entry weighs a tenth of the newest.
  static float decay();

  // Builds the window from the audio recorded so far, as push_frame would,
  // without gate, gain, handover or counter changes; reports its RMS and peak.
  // Inference thread only.
  void capture(float& rms, float& peak);

  const std::string& name() const { return name_; }
  // Incremented whenever the current embedding changes (acquire load).
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  // Frames pushed since the last window was handed over; -1 before the first.
  int age_frames() const { return age_frames_.load(std::memory_order_relaxed); }

 private:
  // Fills capture_ from the ring; returns the number of leading zeros and
  // reports RMS and peak over the filled part.
  int build_window(float& rms, float& peak);
  void log_once(const std::string& line);

  const std::string name_;
  std::vector<float> ring_;
  uint64_t ring_pos_ = 0;
  uint64_t frames_recorded_ = 0;
  int frames_until_capture_ = 0;
  bool gate_logged_ = false;
  std::vector<float> capture_;
  std::atomic<int> age_frames_{-1};
  mutable std::mutex mutex_;
  std::vector<float> pending_;
  bool has_pending_ = false;
  std::deque<std::vector<float>> history_;
  std::vector<float> embedding_;
  std::atomic<uint64_t> version_{0};

  // Log lines written from the inference thread, composed up front.
  const std::string waiting_line_;
  const std::string gate_line_;
};

}  // namespace tamboril
