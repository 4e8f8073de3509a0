// The 25 Hz tick (silence countdown, automatic style-variant steps, the
// input meter while stopped, the slow state) and the per-frame events that
// the inference thread hands to the main queue.
#include <algorithm>
#include <cmath>

#include "app/frame_mailbox.h"
#include "app/page_numbers.h"
#include "app/tamboril_controller.h"
#include "audio/audio_io.h"
#include "audio/tamboril_calibration.h"
#include "platform/main_queue.h"
#include "processor/tamboril_processor.h"

namespace tamboril::app {

using nlohmann::json;

// Runs one step of the periodic work. The countdown and the style steps go before sendSlowState(),
// so what they change reaches the page in the same tick.
void TamborilController::tick() {
  if (shut_down_) return;
  const double now = uptime_();
  // Real elapsed time is measured, so a late tick counts in full. With no earlier time stored, dt
  // is 0 and nothing advances.
  const double dt = last_tick_time_ > 0.0 ? now - last_tick_time_ : 0.0;
  last_tick_time_ = now;
  advanceSilenceCountdown(dt);
  advanceAutoIncrement(dt);
  updateInputMeter();
  sendSlowState();
}

// --- Silence countdown ---

void TamborilController::startSilenceCountdown() {
  // A length of 0 leaves 0.0 here, not -1.0: no silence is forced, and the next playing tick marks
  // the countdown started and ends it.
  silence_remaining_ = silence_countdown_sec_;
  silence_countdown_started_ = false;
  processor_->force_silence_.store(silence_countdown_sec_ > 0.0f);
}

// Time counts only while playing and not loading; a negative remainder means no countdown is
// active. With 1.0 s left and dt 0.04, 0.96 s remains, which slowState() rounds up to 1.
void TamborilController::advanceSilenceCountdown(double dt) {
  if (silence_remaining_ < 0.0 || !is_playing_ || is_loading_) return;
  silence_countdown_started_ = true;
  silence_remaining_ -= dt;
  if (silence_remaining_ <= 0.0) {
    // The idle value: it stops further ticks at the check above and makes slowState() send null.
    silence_remaining_ = -1.0;
    processor_->force_silence_.store(false);
  }
}

// In manual delay mode no countdown is started; parameter 58 is set to 0 instead.
void TamborilController::restartOutputSilence() {
  if (processor_->manual_delay_mode_.load()) {
    applyParam(58, 0.0f);
  } else {
    startSilenceCountdown();
  }
}

// With is_playing_ cleared, a countdown restarted here stands still until play resumes.
void TamborilController::resetToBaseState() {
  is_playing_ = false;
  restartOutputSilence();
}

// Unlike resetToBaseState(), this leaves is_playing_ alone. `completion` is handed on to the
// processor restart and not called here.
void TamborilController::resetModelThen(Completion completion) {
  restartOutputSilence();
  restartProcessorReinitializing(false, std::move(completion));
}

// --- Automatic style-variant steps ---

void TamborilController::advanceAutoIncrement(double dt) {
  // Clearing the elapsed time while nothing is switched on makes the first step come a full
  // interval after switching on.
  if (auto_increment_on_.empty()) {
    auto_increment_elapsed_ = 0.0;
    return;
  }
  auto_increment_elapsed_ += dt;
  if (auto_increment_elapsed_ < auto_increment_interval_sec_) return;
  // Set to zero rather than reduced by the interval, so a long stall gives one step, not a burst;
  // the overshoot is dropped.
  auto_increment_elapsed_ = 0.0;
  const TamborilProcessor& p = *processor_;
  // Each switch steps its own parameter with no carry between them: 69 steps 59, 70 steps 60, 71
  // steps 61. Values wrap from 1023 to 0.
  if (auto_increment_on_.count(69)) applyParam(59, static_cast<float>((p.style_variant_.load() + 1) % 1024));
  if (auto_increment_on_.count(70)) applyParam(60, static_cast<float>((p.style_sub_variant_.load() + 1) % 1024));
  if (auto_increment_on_.count(71)) applyParam(61, static_cast<float>((p.style_sub_sub_variant_.load() + 1) % 1024));
}

// --- Input meter while stopped ---

void TamborilController::updateInputMeter() {
  // During play, sendFrameWithPeaks() supplies the levels instead.
  if (is_playing_) return;
  float left = 0.0f;
  float right = 0.0f;
  if (!isFileInput() && !calibration_pending_ && !calibration_->isCalibrating() &&
      audio_io_->takeInputPeak(&left, &right)) {
    // Decibels to a linear factor: 20 dB gives 10, so a peak of 0.05 shows as 0.5 and one of 0.2
    // is capped at 1.0.
    const double gain = std::pow(10.0, processor_->input_gain_db_.load() / 20.0);
    sending_input_levels_ = true;
    sendStateUpdate(json{{"inputLevels",
                          {{"peakL", pageFloat(static_cast<float>(std::min(gain * left, 1.0)))},
                           {"peakR", pageFloat(static_cast<float>(std::min(gain * right, 1.0)))}}}});
  } else if (sending_input_levels_) {
    // Null goes out once when levels stop coming; the cleared flag keeps later ticks quiet.
    sending_input_levels_ = false;
    sendStateUpdate(json{{"inputLevels", nullptr}});
  }
}

// --- Per-frame events ---

void TamborilController::installFrameCallback() {
  // The callback shares ownership of the mailbox, so publishing never touches `this`. The
  // controller is used only in the posted hop, after `alive` is checked.
  std::shared_ptr<FrameMailbox> mailbox = frames_;
  std::weak_ptr<int> alive = alive_;
  platform::MainQueue* main = &queue();
  // Inference thread: copy, hand over, and post a hop only when none is
  // pending. The hop reads the newest frame when it runs.
  processor_->ui_update_cb_ = [this, mailbox, alive, main](float raw_l, float raw_r, float model_l, float model_r,
                                                           float out_l, float out_r, float frame_ms,
                                                           const float* wave_in, const float* wave_out) {
    FrameValues frame;
    frame.peaks = {raw_l, raw_r, model_l, model_r, out_l, out_r};
    frame.frame_ms = frame_ms;
    // A non-null wave must hold at least 16 values; a null one leaves zeros.
    if (wave_in) std::copy(wave_in, wave_in + frame.wave_in.size(), frame.wave_in.begin());
    if (wave_out) std::copy(wave_out, wave_out + frame.wave_out.size(), frame.wave_out.begin());
    if (!mailbox->publish(frame)) return;
    main->post([this, alive] {
      if (alive.lock()) deliverFrame();
    });
  };
}

// The pending flag is cleared before the take. In the other order, a frame published in between
// would post no hop and wait for the next publish.
void TamborilController::deliverFrame() {
  frames_->beginDelivery();
  FrameValues frame;
  if (!frames_->take(frame)) return;
  sendFrameWithPeaks(frame.peaks, frame.frame_ms, frame.wave_in, frame.wave_out);
}

void TamborilController::sendFrameWithPeaks(const std::array<float, 6>& peaks, float frame_ms,
                                            const std::array<float, 16>& wave_in,
                                            const std::array<float, 16>& wave_out) {
  // A hop may have been posted before loading or shutdown began, so the check is made at delivery.
  if (is_loading_ || shut_down_) return;
  // Lets updateInputMeter() clear the meter after play stops if no stopped-input peak follows.
  sending_input_levels_ = true;
  sendStateUpdate(json{{"inputLevels", {{"peakL", pageFloat(peaks[2])}, {"peakR", pageFloat(peaks[3])}}}});
  json in = json::array();
  json out = json::array();
  for (float v : wave_in) in.push_back(pageFloat(v));
  for (float v : wave_out) out.push_back(pageFloat(v));
  // Metrics are read at delivery, so they can be newer than the peaks beside them.
  const Metrics& m = processor_->metrics_;
  sendEvent("frame", json{
                         {"rawInPeakL", pageFloat(peaks[0])},
                         {"rawInPeakR", pageFloat(peaks[1])},
                         {"modelInPeakL", pageFloat(peaks[2])},
                         {"modelInPeakR", pageFloat(peaks[3])},
                         {"outPeakL", pageFloat(peaks[4])},
                         {"outPeakR", pageFloat(peaks[5])},
                         {"waveIn", std::move(in)},
                         {"waveOut", std::move(out)},
                         {"frameMs", pageFloat(frame_ms)},
                         {"micBacklogMs", pageFloat(m.mic_backlog_ms.load())},
                         {"outQueueMs", pageFloat(m.out_queue_ms.load())},
                         {"resyncEvents", m.resync_events.load()},
                         {"staleSteps", m.stale_steps.load()},
                         {"busyMs", pageFloat(m.busy_ms.load())},
                         {"liveStyleAgeFrames", m.live_style_age_frames.load()},
                     });
}

}  // namespace tamboril::app
