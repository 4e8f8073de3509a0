// Calibration from the page: the front end's four handlers (log lines,
// progress, the result and the offset restored by a cancelled manual run),
// and the start, confirm and cancel messages with their rules.
#include <glib.h>

#include <cmath>
#include <cstdint>

#include "app/message_fields.h"
#include "app/page_numbers.h"
#include "app/tamboril_controller.h"
#include "audio/tamboril_calibration.h"
#include "processor/tamboril_processor.h"

namespace tamboril::app {

using nlohmann::json;

namespace {

constexpr int kDefaultWarmstartMs = 1000;
constexpr float kDefaultMinSharpness = 2.0f;

// The suggested offset as parameter 51 takes it: two decimals, rounded in
// single precision (2.345 gives 2.35, where double precision gives 2.34).
float roundedOffset(double suggested) {
  const float frames = fields::toFloat(suggested);
  return std::round(frames * 100.0f) / 100.0f;
}

}  // namespace

void TamborilController::installCalibrationHandlers() {
  std::weak_ptr<int> alive = alive_;
  calibration_->setLogHandler([this, alive](const std::string& message, const std::string& level) {
    if (!alive.lock() || shut_down_) return;
    const std::int64_t timestamp = g_get_real_time() / 1000;  // ms since the epoch, truncated
    sendEvent("calibrationLog", json{{"timestamp", timestamp}, {"level", level}, {"message", message}});
  });
  calibration_->setProgressHandler([this, alive](float progress, const std::string& status) {
    if (!alive.lock() || shut_down_) return;
    sendStateUpdate(json{{"calibrationProgress", {{"progress", pageFloat(progress)}, {"status", status}}}});
  });
  calibration_->setCompletionHandler([this, alive](const json& result) {
    if (!alive.lock() || shut_down_) return;
    const auto success = result.find("success");
    const auto suggested = result.find("suggestedOffsetFrames");
    if (success != result.end() && success->is_boolean() && success->get<bool>() && suggested != result.end() &&
        suggested->is_number()) {
      applyParam(51, roundedOffset(suggested->get<double>()));
    }
    // The measurement played into the rings and paused or ran the processor:
    // a fresh start of the stream, without loading the model again.
    resetModelThen(nullptr);
    sendStateUpdate(json{{"calibrationResult", result}});
  });
  // A cancelled manual run puts back the offset it started from.
  calibration_->setOffsetHandler([this, alive](float frames) {
    if (!alive.lock() || shut_down_) return;
    applyParam(51, frames);
  });
}

void TamborilController::startCalibration(const json& body) {
  // A mode that is not text counts as none. The other fields follow the
  // message rules: a field of the wrong kind leaves the message without
  // effect.
  const std::string* mode_field = fields::string(body, "mode");
  const std::string mode = mode_field ? *mode_field : std::string("sweep");
  int warmstart_ms = kDefaultWarmstartMs;
  if (fields::present(body, "warmstartMs")) {
    const auto value = fields::int32(body, "warmstartMs");
    if (!value) return;
    warmstart_ms = *value;
  }
  const auto full_model_pipeline = fields::boolean(body, "fullModelPipeline");
  if (!full_model_pipeline) return;
  float min_sharpness = kDefaultMinSharpness;
  if (fields::present(body, "minSharpness")) {
    const auto value = fields::number(body, "minSharpness");
    if (!value) return;
    min_sharpness = fields::toFloat(*value);
  }

  if (config_.model_dir.empty() || is_loading_ || calibration_pending_ || calibration_->isCalibrating()) return;

  calibration_pending_ = true;
  sendStateUpdate(json{{"calibrationResult", nullptr}, {"calibrationProgress", nullptr}});

  std::weak_ptr<int> alive = alive_;
  const bool full = *full_model_pipeline;
  resetModelThen([this, alive, mode, warmstart_ms, full, min_sharpness] {
    if (!alive.lock() || shut_down_) return;
    // A model load, a failed restart, an input or device change, a confirm
    // or a cancel meanwhile ended the start.
    if (!calibration_pending_) return;
    calibration_pending_ = false;
    if (mode == "manual") {
      if (calibration_->startManual()) {
        applyParam(58, 0.0f);
        setPlaying(true);
      }
    } else {
      calibration_->startWithMode(mode, warmstart_ms, full, min_sharpness);
    }
    sendSlowState();
  });
}

void TamborilController::confirmManualCalibration() {
  calibration_pending_ = false;
  calibration_->confirmManual();
  setPlaying(false);
}

void TamborilController::cancelCalibration() {
  calibration_pending_ = false;
  const bool manual = processor_->manual_delay_mode_.load();
  calibration_->cancel();
  setPlaying(manual ? false : is_playing_);
}

}  // namespace tamboril::app
