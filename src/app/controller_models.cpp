// Model selection by name, the signature pre-read, the processor restart on
// the worker pool, the model list and the onboarding wiring.
#include <algorithm>

#include "app/signature_preread.h"
#include "app/tamboril_controller.h"
#include "audio/audio_io.h"
#include "library/paths.h"
#include "library/verdel_onboarding.h"
#include "platform/background_queue.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "processor/tamboril_processor.h"

namespace tamboril::app {

using nlohmann::json;

namespace {

constexpr char kModelNameKey[] = "Tamboril_ModelName";
// Handed to start_and_prime, which runs on the worker, so waiting for the first output does not
// block the main thread.
constexpr int kPrimeTimeoutMs = 3000;
// The onboarding profile of this application.
constexpr int kOnboardingAppProfile = 1;

// A model name names one folder inside the models folder, never a path.
bool isSingleFolderName(const std::string& name) {
  // The name is appended to the models folder, so "." and ".." are refused as whole names and a
  // slash or NUL anywhere. "a..b" passes, "../a" does not.
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; });
}

}  // namespace

// Loads a model by name. The model given at launch comes from its own path and is not written to
// the settings, so the remembered choice survives such a run. Any other name must be a valid model
// folder inside the models directory, or an error is shown and the current model stays.
void TamborilController::selectModel(const std::string& name) {
  if (!launch_model_name_.empty() && name == launch_model_name_) {
    loadModelAtPath(launch_.model_dir, name);
    return;
  }
  std::string path;
  if (isSingleFolderName(name)) {
    // The callback fills path through a reference to the local variable. If it is not called, or
    // the folder is not a valid model, path stays empty and the error below appears.
    onboarding_->withModelsDirectory([&](const std::string& folder) {
      const std::string candidate = folder + "/" + name;
      if (quillon::paths::is_valid_model_dir(candidate)) path = candidate;
    });
  }
  if (path.empty()) {
    setError("Couldn't load " + name + ": its files are missing or incomplete.", "model");
    return;
  }
  // Saved before the load, so the name is remembered even when init fails later.
  settings().set_string(kModelNameKey, name);
  loadModelAtPath(path, name);
}

// Prepares config_ for a model and restarts. The order matters: the switches read from the state
// file come first, the overrides are applied on top of them, and the restart comes last because it
// copies config_ as it stands.
void TamborilController::loadModelAtPath(const std::string& path, const std::string& name) {
  // 1. A calibration in progress belongs to the model being replaced.
  abandonCalibration();
  model_name_ = name;
  config_.model_dir = path;

  // 2.-5. The switches that init needs, from the state file's header.
  const std::string function_file = quillon::paths::find_mlxfn_in_dir(path);
  if (!function_file.empty()) {
    const std::string state_file = stateFileForFunction(function_file);
    const auto metadata = readStateFileMetadata(state_file);
    if (!metadata || !applySignatureSwitches(*metadata, config_)) {
      platform::system_log("[tamboril] No signature metadata in %s; using default model config.", state_file.c_str());
    }
  }

  // 6.-8.
  applyModelOverrides();
  resetToBaseState();
  restartProcessor();
}

void TamborilController::restartProcessor() { restartProcessorReinitializing(true); }

// Runs in three stages: the main thread stops audio and inference, a worker initializes and primes
// the processor, and the main queue finishes with finishRestart or finishFailedRestart. With
// reinit false a working engine is only stopped, cleared and started again.
void TamborilController::restartProcessorReinitializing(bool reinit, Completion completion) {
  if (shut_down_ || config_.model_dir.empty()) return;  // dropped; the completion never runs
  if (is_loading_) {
    // Not lost: one more restart runs when this one ends, with everything
    // asked for meanwhile.
    pending_restart_.wanted = true;
    // Once one waiting request asks for init, the combined restart does it: false followed by true
    // gives a single restart with true.
    pending_restart_.reinit = pending_restart_.reinit || reinit;
    if (completion) pending_restart_.completions.push_back(std::move(completion));
    return;
  }

  is_loading_ = true;
  last_error_.reset();
  // After a failed init is_initialized_ is false, so even a light restart runs init again.
  const bool initialize = reinit || !is_initialized_;
  if (initialize) {
    // Only an init tests the model and the input file anew; a light restart leaves their errors
    // standing.
    setError(std::nullopt, "model");
    setError(std::nullopt, "inputFile");
  }

  // The inference thread ends here, on the main thread.
  setAppNapDisabled(false);
  audio_io_->pause();
  processor_->stop();

  // The callbacks hold this token weakly and test it on the main queue before they touch the
  // controller, which may be gone by then.
  std::weak_ptr<int> alive = alive_;
  queue().post([this, alive] {
    if (alive.lock()) sendEvent("timelineReset", nullptr);
  });

  // The worker gets its own copy, so settings changed on the main thread during the load cannot
  // reach a running init. They take effect with the next restart.
  const ProcessorConfig copy = config_;
  TamborilProcessor* processor = processor_;
  std::shared_ptr<audio::TamborilAudioIO> audio_io = audio_io_;
  platform::MainQueue* main = &queue();
  runBackgroundJob(
      [this, alive, copy, processor, audio_io, main, initialize, completion = std::move(completion)]() mutable {
        if (initialize) {
          // An empty string means success. On an error the job ends here and the completion is
          // dropped without running.
          const std::string error = processor->init(copy);
          if (!error.empty()) {
            const bool input_file_failed = processor->input_file_failed_;
            main->post([this, alive, error, input_file_failed] {
              if (alive.lock()) finishFailedRestart(error, input_file_failed);
            });
            return;
          }
        }
        // No inference thread runs and the audio chains are paused.
        processor->ring_L_.reset();
        // The rings still hold samples from before the stop; left there, they would mix with the
        // new run.
        processor->ring_R_.reset();
        processor->ring_mic_L_.reset();
        processor->ring_mic_R_.reset();
        audio_io->resetInputConverter();
        processor->start_and_prime(kPrimeTimeoutMs);
        main->post([this, alive, initialize, completion = std::move(completion)]() mutable {
          if (alive.lock()) finishRestart(std::move(completion), initialize);
        });
      });
}

// Records the error under its own kind and reopens the way for restarts. is_loading_ must be false
// before runCoalescedRestart, or the waiting restart would only queue itself again.
void TamborilController::finishFailedRestart(const std::string& error, bool input_file_failed) {
  if (shut_down_) return;
  if (input_file_failed) {
    setError("Couldn't open that audio file.", "inputFile");
  } else {
    setError("Couldn't load " + model_name_ + ": " + error, "model");
  }
  is_initialized_ = false;
  is_loading_ = false;
  calibration_pending_ = false;
  runCoalescedRestart();
}

// Back on the main thread after a successful start. The audio device is opened here the first
// time; after that a waiting restart takes precedence over the play state and the completion.
void TamborilController::finishRestart(Completion completion, bool reinitialized) {
  if (shut_down_) return;
  is_initialized_ = true;
  is_loading_ = false;
  // Read before updateMirrorGuidance, which uses it to decide whether guidance can be on with this
  // model.
  guidance_available_ = processor_->signature_logit_guidance_;
  updateMirrorGuidance();
  // A fresh engine starts with its own mapper setting: keep the user's.
  if (reinitialized && mapper_choice_) processor_->set_use_tonalis_mapper(*mapper_choice_);

  if (!audio_io_->isSetUp()) {
    restoreAudioDevices();
    audio::AudioIOError error;
    if (!audio_io_->setup(&error)) {
      // The engine stays initialized when the device fails. Only the audio setup is tried again
      // after the next restart.
      setError(audioDeviceError(error), "audioDevice");
      calibration_pending_ = false;
      runCoalescedRestart();
      return;
    }
    setError(std::nullopt, "audioDevice");
    loadIoOffset();
    sendDevices();
  }

  // A restart asked for meanwhile runs now; the play state and the
  // completions wait for it.
  if (pending_restart_.wanted) {
    // This restart's completion goes in front of those that came later: with A here and B and C
    // waiting, they run as A, B, C.
    if (completion) pending_restart_.completions.insert(pending_restart_.completions.begin(), std::move(completion));
    runCoalescedRestart();
    return;
  }
  // The restart paused the audio, so the unchanged play state is applied once more to bring the
  // output back.
  setPlaying(is_playing_);
  if (completion) completion();
}

void TamborilController::runCoalescedRestart() {
  if (!pending_restart_.wanted) return;
  PendingRestart pending = std::move(pending_restart_);
  // Emptied before the new restart begins, so requests that arrive during it are collected afresh.
  pending_restart_ = PendingRestart{};
  Completion completion;
  if (!pending.completions.empty()) {
    completion = [completions = std::move(pending.completions)] {
      for (const auto& c : completions) c();
    };
  }
  restartProcessorReinitializing(pending.reinit, std::move(completion));
}

// Sends the installed models and their descriptions. A launch model from outside the models folder
// is put first, so it can be selected like the others; one already listed is not repeated.
void TamborilController::sendModelList() {
  std::vector<std::string> names = onboarding_->localModels();
  if (!launch_model_name_.empty() && std::find(names.begin(), names.end(), launch_model_name_) == names.end()) {
    names.insert(names.begin(), launch_model_name_);
  }
  json descriptions = json::object();
  for (const auto& [name, text] : onboarding_->modelDescriptions()) descriptions[name] = text;
  sendStateUpdate(json{{"localModels", names}, {"modelDescriptions", descriptions}});
}

void TamborilController::setupOnboarding() {
  std::weak_ptr<int> alive = alive_;
  onboarding_ = std::make_unique<library::VerdelOnboarding>(kOnboardingAppProfile, [this, alive](const json& state) {
    if (alive.lock()) sendStateUpdate(state);
  });
  onboarding_->setLoadResources([this, alive](const std::string& path) {
    if (alive.lock()) useResourcesAt(path);
    return true;
  });
  onboarding_->setSelectModel([this, alive](const std::string& name) {
    if (alive.lock()) selectModel(name);
  });
}

}  // namespace tamboril::app
