/*
 * Provides the process-wide planner lock and checks the flag constant against FFTW's header at
 * compile time.
 */
#include "audio/fftw_planner.h"

#include <fftw3.h>

namespace tamboril::calibration {

static_assert(kFftwPlanFlags == FFTW_ESTIMATE, "plan flags must stay FFTW_ESTIMATE");

std::mutex& fftw_planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace tamboril::calibration
