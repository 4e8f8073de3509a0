/*
 * Lets the calibration engine fill the cycle if it is active and accepts; otherwise pops both
 * rings, applies the gains and counts a cycle in which either ring ran short. The gain settings
 * are read afresh each cycle.
 */
#include "audio/output_render.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace tamboril::audio {

namespace {

// One write of a preformatted line: nothing is allocated on the audio thread.
void write_underrun_line(std::int32_t count) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "[tamboril] WARNING: Audio output underrun! count=%d\n", count);
  if (n > 0) {
    ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<size_t>(n));
    (void)ignored;
  }
}

void scale(float* buffer, std::uint32_t frames, float gain) {
  for (std::uint32_t i = 0; i < frames; ++i) buffer[i] *= gain;
}

}  // namespace

void OutputRenderer::render(float* left, float* right, std::uint32_t frames, std::uint64_t uptime_ns) {
  if (right == nullptr) right = left;

  if (src_.calibration != nullptr) {
    const calibration::EngineState state = src_.calibration->state_.load();
    if (!calibration::is_resting(state) && src_.calibration->render_playback(left, right, frames, uptime_ns)) {
      return;  // the rings are not touched in this cycle
    }
  }

  const std::uint64_t got_left = src_.ring_L->pop(left, frames);
  const std::uint64_t got_right = src_.ring_R->pop(right, frames);

  const float volume = src_.volume->load();
  const float gain_db = src_.output_gain_db->load();
  const bool file_output = src_.file_output->load();
  // The decibel gain multiplies the volume: 0.5 at +20 dB gives 5.0.
  const float g = volume * std::pow(10.0f, gain_db / 20.0f);
  // With file output on, the left channel takes the volume without the decibel gain; the right
  // keeps both.
  const float left_gain = file_output ? volume : g;
  const float right_gain = g;

  if (left_gain != 1.0f && frames != 0) scale(left, frames, left_gain);
  if (right != left && right_gain != 1.0f) scale(right, frames, right_gain);

  if (got_left < frames || got_right < frames) {
    const std::int32_t old = underrun_count_;
    underrun_count_ = old + 1;
    // Limits console writes on the audio thread: underruns 1, 101, 201 and so on are reported.
    if (old % 100 == 0) write_underrun_line(old + 1);
  }
}

}  // namespace tamboril::audio
