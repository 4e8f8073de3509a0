#pragma once
// FFTW's planner (plan creation and destruction) is not thread-safe: every
// plan in the process is made and destroyed under this one lock. Executing a
// finished plan needs no lock.

#include <mutex>

namespace tamboril::calibration {

std::mutex& fftw_planner_mutex();

// Planning flags used for every transform of the calibration: estimation
// only, so a plan is made in microseconds and never touches its arrays.
inline constexpr unsigned kFftwPlanFlags = 1U << 6;  // FFTW_ESTIMATE

}  // namespace tamboril::calibration
