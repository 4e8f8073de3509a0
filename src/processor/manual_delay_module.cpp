/*
 * Each call turns the difference of two frame counts into a slot distance, stores the incoming
 * frame in a ring of 256 slots and copies out the slot lying that distance behind. A changed
 * distance wipes the ring first, so nothing stored under the old one is replayed. The write
 * position and the frame counter advance only on calls with input.
 */
#include "processor/manual_delay_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tamboril {

namespace {

float peak(const float* x, int n) {
  float p = 0.0f;
  for (int i = 0; i < n; ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

}  // namespace

ManualDelayModule::ManualDelayModule()
    : buf_L_(static_cast<size_t>(kSlots) * kFrameSamples, 0.0f),
      buf_R_(static_cast<size_t>(kSlots) * kFrameSamples, 0.0f) {}

void ManualDelayModule::clear() {
  std::fill(buf_L_.begin(), buf_L_.end(), 0.0f);
  std::fill(buf_R_.begin(), buf_R_.end(), 0.0f);
  write_frame_ = 0;
  frames_written_ = 0;
}

void ManualDelayModule::process_frame(const float* in_L, const float* in_R, float* out_L, float* out_R,
                                      int delay_frames, int pipeline_frames, bool has_input, bool forced_silent) {
  constexpr size_t kBytes = kFrameSamples * sizeof(float);
  // Widened so that extreme arguments cannot overflow.
  const int64_t distance = std::clamp<int64_t>(int64_t{delay_frames} - pipeline_frames, 0, kSlots - 1);
  const int s = static_cast<int>(distance);
  if (s != last_module_delay_frames_) {
    clear();
    last_module_delay_frames_ = s;
  }
  if (!has_input || !in_L || !in_R) {
    std::memset(out_L, 0, kBytes);
    std::memset(out_R, 0, kBytes);
    return;
  }
  const bool quiet_L = peak(in_L, kFrameSamples) < kQuietPeak;
  const bool quiet_R = peak(in_R, kFrameSamples) < kQuietPeak;
  const float* src_L = in_L;
  const float* src_R = in_R;
  // When exactly one channel peaks below 0.005, both sides store the other channel; two quiet or
  // two loud channels stay separate.
  if (quiet_L != quiet_R) src_L = src_R = quiet_L ? in_R : in_L;
  const size_t w = write_frame_ * kFrameSamples;
  std::memcpy(buf_L_.data() + w, src_L, kBytes);
  std::memcpy(buf_R_.data() + w, src_R, kBytes);

  if (forced_silent || frames_written_ < static_cast<uint64_t>(s)) {
    std::memset(out_L, 0, kBytes);
    std::memset(out_R, 0, kBytes);
  } else {
    // Adding kSlots first keeps the unsigned value from wrapping below zero: write_frame_ 2 with s
    // 5 gives 253. With s 0 this is the slot just written, so the store must come first.
    const size_t r = ((write_frame_ + kSlots - s) % kSlots) * kFrameSamples;
    std::memcpy(out_L, buf_L_.data() + r, kBytes);
    std::memcpy(out_R, buf_R_.data() + r, kBytes);
  }
  write_frame_ = (write_frame_ + 1) % kSlots;
  frames_written_ += 1;
}

}  // namespace tamboril
