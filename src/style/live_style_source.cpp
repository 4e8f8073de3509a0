/*
 * Collects audio frames in a ring and, once warmed up, averages it down to a window that is gated
 * by loudness, scaled and handed to another thread by swapping vectors. The embeddings computed
 * from such windows come back through set_embedding, which blends them with the earlier ones and
 * publishes the result under a new version number. The mutex guards the pending window, the
 * history and the current embedding; the ring and its counters are used without it and so belong
 * to the pushing thread alone.
 */
#include "style/live_style_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tamboril {

namespace {

// Euclidean length: squares summed in double, root taken in float.
float l2_norm(const float* v, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  return std::sqrt(static_cast<float>(sum));
}

}  // namespace

LiveStyleSource::LiveStyleSource(std::string name)
    : name_(std::move(name)),
      ring_(kRingSamples, 0.0f),
      capture_(kWindowSamples, 0.0f),
      pending_(kWindowSamples, 0.0f),
      waiting_line_("[tamboril] Live style (" + name_ + "): waiting for " +
                    std::to_string(kWarmupFrames * kFrameSamples / 48000) +
                    " s of audio before the first embedding.\n"),
      gate_line_("[tamboril] Live style (" + name_ + "): window below RMS floor, keeping the style so far.\n") {}

float LiveStyleSource::decay() { return 0.92367083f; }

void LiveStyleSource::log_once(const std::string& line) {
  if (gate_logged_) return;
  // One write of a line composed at construction: nothing is allocated here.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  gate_logged_ = true;
}

int LiveStyleSource::build_window(float& rms, float& peak) {
  const uint64_t recorded = std::min<uint64_t>(frames_recorded_ * kFrameSamples, static_cast<uint64_t>(kRingSamples));
  // The window is right-aligned, with zeros for audio not yet recorded. After 200 frames, 384000
  // samples are recorded, so lead is (480000 - 384000) / 3 = 32000.
  const int lead = static_cast<int>((kRingSamples - recorded) / kDecimation);
  std::fill(capture_.begin(), capture_.begin() + lead, 0.0f);

  // Oldest recorded sample; ring_pos_ and recorded are both below the ring size.
  size_t src = static_cast<size_t>((ring_pos_ + kRingSamples - recorded) % kRingSamples);
  const float* ring = ring_.data();
  float* out = capture_.data();
  float max_abs = 0.0f;
  double sum_squares = 0.0;
  for (int i = lead; i < kWindowSamples; ++i) {
    const float v = (ring[src] + ring[src + 1] + ring[src + 2]) / 3.0f;
    out[i] = v;
    max_abs = std::max(max_abs, std::fabs(v));
    sum_squares += static_cast<double>(v) * static_cast<double>(v);
    src += kDecimation;
    // The ring size and the frame size are both multiples of 3, so src lands exactly on the end
    // and the reads of src + 1 and src + 2 stay inside the ring.
    if (src == static_cast<size_t>(kRingSamples)) src = 0;
  }
  const int filled = kWindowSamples - lead;
  rms = filled > 0 ? static_cast<float>(std::sqrt(sum_squares / filled)) : 0.0f;
  peak = max_abs;
  return lead;
}

bool LiveStyleSource::push_frame(const float* samples) {
  std::memcpy(ring_.data() + ring_pos_, samples, kFrameSamples * sizeof(float));
  ring_pos_ = (ring_pos_ + kFrameSamples) % kRingSamples;

  if (frames_recorded_ < static_cast<uint64_t>(kRingFrames)) ++frames_recorded_;
  const int age = age_frames_.load(std::memory_order_relaxed);
  if (age >= 0) age_frames_.store(age + 1, std::memory_order_relaxed);

  if (frames_recorded_ < static_cast<uint64_t>(kWarmupFrames)) {
    log_once(waiting_line_);
    return false;
  }
  if (frames_until_capture_ >= 1) {
    --frames_until_capture_;
    return false;
  }
  // With 24 set here, the next 24 frames only count down and the 25th captures again.
  frames_until_capture_ = kCapturePeriodFrames - 1;

  float rms = 0.0f;
  float peak = 0.0f;
  build_window(rms, peak);

  if (rms < kRmsFloor) {
    log_once(gate_line_);
    // A quiet window starts the warm-up over: the next attempt comes after 200 further frames, and
    // what the ring held before no longer counts as recorded.
    frames_recorded_ = 0;
    frames_until_capture_ = 0;
    return false;
  }

  // The peak is not zero here, because the RMS has passed the floor. A peak of 0.5 gives a gain of
  // 1.9; a peak of 0.02 would give 47.5 and is capped at 16.
  const float gain = std::min(kTargetPeak / peak, kMaxGain);
  if (gain != 1.0f) {
    for (float& v : capture_) v *= gain;
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    capture_.swap(pending_);
    has_pending_ = true;
  }
  age_frames_.store(0, std::memory_order_relaxed);
  gate_logged_ = false;
  return true;
}

void LiveStyleSource::capture(float& rms, float& peak) { build_window(rms, peak); }

bool LiveStyleSource::take_window(std::vector<float>& window) {
  // Sized before the swap, since this vector becomes pending_ and later capture_, which
  // build_window fills without resizing.
  window.resize(kWindowSamples, 0.0f);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!has_pending_) return false;
  window.swap(pending_);
  has_pending_ = false;
  return true;
}

void LiveStyleSource::set_embedding(const float* embedding) {
  const float n = l2_norm(embedding, kEmbeddingSize);
  // Written as a negation so that a NaN length is rejected along with zero.
  if (!(n > 0.0f)) return;
  std::vector<float> normalised(embedding, embedding + kEmbeddingSize);
  for (float& v : normalised) v /= n;

  std::lock_guard<std::mutex> lock(mutex_);
  history_.push_front(std::move(normalised));
  if (history_.size() > kHistoryLength) history_.pop_back();

  std::vector<float> acc(kEmbeddingSize, 0.0f);
  float weight = 1.0f;
  // Newest first: the weights run 1, decay, decay squared and so on.
  for (const std::vector<float>& entry : history_) {
    for (int k = 0; k < kEmbeddingSize; ++k) acc[static_cast<size_t>(k)] += weight * entry[static_cast<size_t>(k)];
    weight *= decay();
  }
  const float m = l2_norm(acc.data(), acc.size());
  if (!(m > 0.0f)) return;
  for (float& v : acc) v /= m;
  embedding_ = std::move(acc);
  version_.fetch_add(1, std::memory_order_release);
}

bool LiveStyleSource::get_embedding(std::vector<float>& embedding) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (embedding_.empty()) return false;
  embedding = embedding_;
  return true;
}

}  // namespace tamboril
