#pragma once
// The clock that stamps calibration playback and recording: CLOCK_MONOTONIC
// in nanoseconds, read once at the start of each audio callback.

#include <time.h>

#include <cstdint>

namespace tamboril::calibration {

inline std::uint64_t monotonic_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace tamboril::calibration
