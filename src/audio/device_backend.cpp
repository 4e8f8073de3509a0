/*
 * Converts a summed frame count to milliseconds, adding in double so large counts cannot wrap; 960
 * frames at 48 kHz give 20 ms.
 */
#include "audio/device_backend.h"

namespace tamboril::audio {

double device_latency_ms(std::uint32_t latency_frames, std::uint32_t safety_frames, std::uint32_t buffer_frames,
                         double rate) {
  const double frames =
      static_cast<double>(latency_frames) + static_cast<double>(safety_frames) + static_cast<double>(buffer_frames);
  const double r = rate > 0.0 ? rate : 48000.0;
  return frames / (r / 1000.0);
}

}  // namespace tamboril::audio
