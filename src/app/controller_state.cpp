// The slow state (the controller and processor state mirrored to the page,
// pushed whole when it changed) and the first pushes to a freshly loaded page.
#include <algorithm>
#include <cmath>

#include "app/launch_arguments.h"
#include "app/page_numbers.h"
#include "app/roles.h"
#include "app/tamboril_controller.h"
#include "audio/audio_io.h"
#include "audio/tamboril_calibration.h"
#include "library/verdel_onboarding.h"
#include "library/verdel_update_checker.h"
#include "platform/settings.h"
#include "processor/tamboril_processor.h"

namespace tamboril::app {

using nlohmann::json;

namespace {

constexpr char kUiPrefsKey[] = "Tamboril_UiPrefs";
constexpr char kModelNameKey[] = "Tamboril_ModelName";

}  // namespace

bool TamborilController::modelRunning() const { return !config_.model_dir.empty() && processor_->running_.load(); }

bool TamborilController::skipModelLoadRequested() const {
  return booleanFlagValue(services_.process_arguments, "skip_model_load");
}

json TamborilController::slowState() {
  const TamborilProcessor& p = *processor_;
  const bool running = modelRunning();

  json tokens = json::array();
  json model_tokens = json::array();
  if (running) {
    std::vector<int> t, m;
    p.get_current_quarn_tokens(t, m);
    tokens = t;
    model_tokens = m;
  }

  json state = json::object();
  state["params"] = paramsState();
  state["isPlaying"] = is_playing_;
  state["isLoading"] = is_loading_;
  state["mirrorGuided"] = mirror_guided_;
  state["isCalibrating"] = calibration_pending_ || calibration_->isCalibrating();
  state["ioOffsetEstimated"] = io_offset_estimated_;
  state["previewingPreset"] = previewingPresetState();
  state["encoderStatus"] = running ? p.get_text_encoder_status() : 0;
  state["quarnTokens"] = std::move(tokens);
  state["quarnModelTokens"] = std::move(model_tokens);
  state["settings"] = {
      {"modelName", model_name_},
      {"inputFile", config_.input_file_path},
      {"demo", demo_ >= 1 ? json(demo_) : json(nullptr)},
      {"virtualCapacity", config_.virtual_capacity},
      {"loopbackGain", pageFloat(config_.loopback_gain)},
      {"loopbackTokens", config_.loopback_tokens},
      {"bufferSize", audio_io_->bufferSize()},
  };
  state["capabilities"] = {
      {"hasCfg", running && p.signature_num_float_scales_ > 0},
      {"hasDadAlpha", running && p.signature_has_dad_alpha_},
      {"roleConditioning", running && p.config_.role_conditioning},
      {"supportsTokenOutput", running && p.supports_token_output_.load()},
      {"tokenLoopbackActive", running && p.config_.loopback_tokens && p.supports_token_output_.load()},
      {"logitGuidance", running && p.signature_logit_guidance_},
  };
  state["latency"] = {{"inLatencyMs", audio_io_->inLatencyMs()}, {"outLatencyMs", audio_io_->outLatencyMs()}};
  state["error"] = last_error_.value_or("");
  state["errors"] = errors_;
  state["currentPrompt"] = current_prompt_;
  // The next whole second up; the remaining time never exceeds the
  // countdown's bounded length, so it always fits an int.
  state["silenceCountdown"] =
      silence_remaining_ >= 0.0 ? json(static_cast<int>(std::ceil(silence_remaining_))) : json(nullptr);
  state["silenceCountdownStarted"] = silence_countdown_started_;
  state["roles"] = rolesForTargetRole(p.target_role_.load());
  state["presetSaveable"] = running && presetSaveable();
  state["exportSeconds"] = static_cast<unsigned>(std::max(0, p.export_seconds()));
  state["canSave"] = p.has_export();
  return state;
}

void TamborilController::sendSlowState() {
  json state = slowState();
  if (state == last_slow_state_) return;
  last_slow_state_ = state;
  sendStateUpdate(state);
}

void TamborilController::uiDidBecomeReady() {
  if (shut_down_) return;
  // 1. The whole slow state goes out again at the next push.
  last_slow_state_ = nullptr;

  // 2. The update check answers later.
  std::weak_ptr<int> alive = alive_;
  library::VerdelUpdateChecker::checkWithCompletion([this, alive](library::VerdelUpdateChecker::Record update) {
    if (!alive.lock() || !update) return;
    sendStateUpdate(json{{"update", *update}});
  });

  // 3.-5. Page preferences, parameter specs, onboarding.
  json prefs = settings().get_dictionary(kUiPrefsKey);
  sendStateUpdate(json{{"uiPrefs", prefs.is_object() ? prefs : json::object()}});
  sendStateUpdate(json{{"paramSpecs", paramSpecsState()}});
  sendStateUpdate(onboarding_->initialState());

  // 6. Lists.
  sendModelList();
  sendDevices();
  sendPromptPresets();

  // 7. A saved offset in force for live input.
  if (!io_offset_estimated_ && !io_offset_from_launch_ && !isFileInput()) {
    sendEvent("ioOffsetRecalled", pageFloat(processor_->io_offset_frames_.load()));
  }

  // 8. The model to load: the command line's, else the remembered one when
  // it is still there, else the first local one.
  const std::vector<std::string> names = onboarding_->localModels();
  std::string chosen = launch_model_name_;
  if (chosen.empty()) {
    const std::string remembered = settings().get_string(kModelNameKey, "");
    if (!remembered.empty() && std::find(names.begin(), names.end(), remembered) != names.end()) {
      chosen = remembered;
    } else if (!names.empty()) {
      chosen = names.front();
    }
  }
  if (chosen.empty()) return;

  // 9. Only for the first page load of a run that asks for a model.
  if (config_.model_dir.empty() && !is_loading_ && !skipModelLoadRequested()) selectModel(chosen);
}

}  // namespace tamboril::app
