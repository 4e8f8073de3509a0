#pragma once
// The application's main controller: the page host of Tamboril. It owns the
// audio I/O, the calibration front end, the onboarding object, MIDI and the
// preset preview, and steers the processor from the page's messages.
// Main thread only, except for the processor's per-frame callback, which
// only hands its frame to the main queue.
//
// The work is spread over several files, one topic each:
//   tamboril_controller.cpp   set-up order, launch options, errors, play, shutdown
//   controller_params.cpp     the parameter setter, its tables, mirror and resets
//   controller_state.cpp      the slow state and the first pushes to a new page
//   controller_tick.cpp       tick, silence countdown, auto-increment, meters, frames
//   controller_messages.cpp   the page message dispatcher and its small handlers
//   controller_models.cpp     model selection, the processor restart, the model list
//   controller_devices.cpp    I/O offset per device pair, devices, callbacks
//   controller_calibration.cpp, controller_presets.cpp, controller_inputs.cpp,
//   controller_midi.cpp       calibration control, presets, inputs and exports, MIDI

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/controller_services.h"
#include "app/prompt_picks.h"
#include "app/tamboril_launch_options.h"
#include "app/verdel_web_host_controller.h"
#include "processor/processor_config.h"

namespace tamboril {
class TamborilProcessor;
namespace platform {
class TaskGroup;
}
namespace audio {
class TamborilAudioIO;
class TamborilCalibration;
struct AudioIOError;
}  // namespace audio
namespace library {
class VerdelOnboarding;
}
}  // namespace tamboril

namespace tamboril::app {

class FrameMailbox;
class PresetStore;
class PresetPreview;
class MidiInput;
class FilePanels;

// One row of the parameter specs the page builds its controls from.
struct ParamSpec {
  int address;
  double min;
  double max;
  double step;
};

class TamborilController : public VerdelWebHostController {
 public:
  using Completion = std::function<void()>;

  // initWithProcessor:launchOptions:
  TamborilController(TamborilProcessor* processor, const TamborilLaunchOptions& launch,
                     ControllerServices services = {});
  ~TamborilController() override;

  // Menu action: the page toggles its developer drawer.
  void toggleDevDrawer();
  // At application termination: stops the preview, the audio and the
  // processor, after waiting (bounded) for a running restart and prompt
  // decodes. Runs once; later calls do nothing.
  void shutdown();
  // The native window the page lives in, handed to dialogs (may stay null).
  void setNativeWindow(void* window) { native_window_ = window; }

  // --- Page host hooks ---
  bool handleScriptMessage(const std::string& type, const nlohmann::json& body) override;
  void uiDidBecomeReady() override;
  void tick() override;

  // --- Parameters, roles and mirror ---
  void applyParam(int address, float value);
  nlohmann::json paramSpecsState() const;
  nlohmann::json paramsState() const;
  void restoreSavedParams();
  // Persisted addresses and their settings keys.
  static const std::vector<std::pair<int, std::string>>& persistedParamKeys();
  static const std::vector<ParamSpec>& paramSpecs();
  void resetGenerationParams();
  void resetStyleTweaks();
  void updateMirrorGuidance();
  void parkUnusedMirrorParams();
  void setMirror(float amount);
  void setCoarseStyle(float coarse, float fine);
  float coarseStyle() const;
  float fineStyle() const;
  void setStyle(int address, float value);

  // --- Set-up, errors, play state ---
  void applyLaunchOptions();
  void applyModelOverrides();
  void useResourcesAt(const std::string& path);
  // nullopt clears the kind's entry; a message also becomes the last error.
  void setError(const std::optional<std::string>& message, const std::string& kind);
  void reportError(const std::string& message, const std::string& kind);
  static std::string audioDeviceError(const audio::AudioIOError& error);
  // The "audioDevice" error while the sound server is away (`reason` in the
  // client library's words).
  static std::string audioServerError(const std::string& reason);
  void applyEstimatedOffset();
  nlohmann::json slowState();
  void sendSlowState();
  void setPlaying(bool play);
  void setAppNapDisabled(bool disable);

  // --- Tick, silence countdown, meters, frames ---
  void advanceSilenceCountdown(double dt);
  void advanceAutoIncrement(double dt);
  void updateInputMeter();
  void startSilenceCountdown();
  void restartOutputSilence();
  void resetToBaseState();
  void resetModelThen(Completion completion);
  void sendFrameWithPeaks(const std::array<float, 6>& peaks, float frame_ms, const std::array<float, 16>& wave_in,
                          const std::array<float, 16>& wave_out);

  // --- Messages ---
  void applySettings(const nlohmann::json& body);
  // The controller's message types, in dispatch order.
  static const std::vector<std::string>& messageTypes();
  // Handlers of the messages that need more than a line.
  void handleTextPromptMessage(const nlohmann::json& body);
  void handleToggleRoleMessage(const nlohmann::json& body);
  void handleToggleAutoRoleMessage();
  // False when the message is refused (no slow-state push then).
  bool handleUiPrefMessage(const nlohmann::json& body);

  // --- Models and restarts ---
  void selectModel(const std::string& name);
  void loadModelAtPath(const std::string& path, const std::string& name);
  void restartProcessor();
  void restartProcessorReinitializing(bool reinit, Completion completion = nullptr);
  void sendModelList();
  void setupOnboarding();

  // --- I/O offset and devices ---
  float defaultIoOffsetFrames();
  bool isFileInput() const;
  std::string ioOffsetKey();
  void loadIoOffset();
  void loadIoOffsetForDeviceChange();
  void saveIoOffset(float frames);
  void restoreAudioDevices();
  void sendDevices();
  // Shows the "audioDevice" error while the sound server is away and clears
  // it once the server is back.
  void updateAudioServerError();
  void setupCallbacks();
  void chooseInputDevice(std::uint32_t device);
  void chooseOutputDevice(std::uint32_t device);
  // Ends a pending or running calibration (before a model load, an input
  // change or a device choice).
  void abandonCalibration();

  // --- Calibration control (controller_calibration.cpp) ---
  void installCalibrationHandlers();
  void startCalibration(const nlohmann::json& body);
  void confirmManualCalibration();
  void cancelCalibration();

  // --- Presets (controller_presets.cpp) ---
  void sendPromptPresets();
  void selectPresetWithId(const nlohmann::json& id);
  void saveUserPresetWithTitle(const std::string& title);
  void renameUserPreset(const nlohmann::json& id, const std::string& title);
  void deleteUserPreset(const nlohmann::json& id);
  void reorderUserPresets(const nlohmann::json& ids);
  void playPreviewWithId(const nlohmann::json& id);
  void stopPreview();
  void routePreviewToCurrentOutputDevice();
  bool presetSaveable();
  // The id of the preview that is playing, or null.
  nlohmann::json previewingPresetState();

  // --- Audio prompts, input file, demos, exports (controller_inputs.cpp) ---
  void loadAudioPrompt();
  void pickInputFile();
  void changeInputToFile(const std::optional<std::string>& path, std::int64_t demo, bool playing);
  void startDemo(std::int64_t index);
  void useLiveInput();
  void saveAudio();
  void saveTokens();
  // Makes the clip at `path` the style prompt (decoded on the worker pool),
  // named after `preset_name` when one is given (the page never gives one).
  void loadAudioPromptAtPath(const std::string& path, const std::optional<std::string>& preset_name);
  // The export's default base name, from the current prompt's name.
  std::string audioSaveBaseName() const;
  // Where the audio save dialog starts: the remembered folder while it
  // exists, else the Music folder, else home.
  std::string audioSaveFolder();
  // The bundle's demo clip number `index`, or "" when there is none.
  static std::string demoPath(std::int64_t index);

  // --- MIDI (controller_midi.cpp) ---
  void setupMidi();

  // --- Read access for tests and the shell ---
  TamborilProcessor* processor() const { return processor_; }
  const ProcessorConfig& config() const { return config_; }
  audio::TamborilAudioIO& audioIO() const { return *audio_io_; }
  audio::TamborilCalibration& calibration() const { return *calibration_; }
  library::VerdelOnboarding& onboarding() const { return *onboarding_; }
  bool isPlaying() const { return is_playing_; }
  bool isLoading() const { return is_loading_; }
  bool isInitialized() const { return is_initialized_; }
  bool calibrationPending() const { return calibration_pending_; }
  bool ioOffsetEstimated() const { return io_offset_estimated_; }
  bool mirrorGuided() const { return mirror_guided_; }
  bool styleLinked() const { return style_linked_; }
  int mirrorMode() const { return mirror_mode_; }
  const std::string& modelName() const { return model_name_; }
  const std::string& launchModelName() const { return launch_model_name_; }
  const nlohmann::json& lastRoles() const { return last_roles_; }
  const nlohmann::json& currentPrompt() const { return current_prompt_; }
  const nlohmann::json& errors() const { return errors_; }
  const std::optional<std::string>& lastError() const { return last_error_; }
  const nlohmann::json& defaultParams() const { return default_params_; }
  double silenceRemaining() const { return silence_remaining_; }
  bool silenceCountdownStarted() const { return silence_countdown_started_; }
  float silenceCountdownSec() const { return silence_countdown_sec_; }
  double autoIncrementElapsed() const { return auto_increment_elapsed_; }
  bool appNapHeld() const { return app_nap_held_; }
  bool isShutDown() const { return shut_down_; }

  // Background work that shutdown must wait for (restarts, prompt decodes):
  // runs `job` on the worker pool inside the controller's job group.
  void runBackgroundJob(std::function<void()> job);
  // How long shutdown waits for that work.
  static constexpr unsigned kShutdownWaitMs = 15000;

 private:
  // Set-up helpers.
  void applyLaunchIoOffset();
  void installFrameCallback();
  void deliverFrame();

  // Restart helpers (main thread).
  void finishFailedRestart(const std::string& error, bool input_file_failed);
  void finishRestart(Completion completion, bool reinitialized);
  void runCoalescedRestart();
  bool modelRunning() const;
  bool skipModelLoadRequested() const;

  platform::Settings& settings() const { return *settings_; }
  // Inputs and exports (controller_inputs.cpp): the dialogs (null, logged,
  // when the run has none) and the audio prompts under way.
  FilePanels* panels() const;
  std::shared_ptr<PromptPicks> prompt_picks_ = std::make_shared<PromptPicks>();
  platform::BackgroundQueue& background() const { return *background_; }

  // The processor held by the application; not owned.
  TamborilProcessor* processor_;
  ProcessorConfig config_;
  TamborilLaunchOptions launch_;
  std::string launch_model_name_;  // empty: none
  ControllerServices services_;
  platform::Settings* settings_;
  platform::BackgroundQueue* background_;
  std::function<double()> uptime_;

  std::shared_ptr<audio::TamborilAudioIO> audio_io_;
  bool sending_input_levels_ = false;
  std::unique_ptr<audio::TamborilCalibration> calibration_;
  std::string model_name_;  // empty: none
  std::optional<std::string> last_error_;
  nlohmann::json errors_ = nlohmann::json::object();
  nlohmann::json current_prompt_ = nullptr;  // null: none
  std::int64_t demo_ = 0;
  bool is_playing_ = false;
  bool is_loading_ = false;
  bool is_initialized_ = false;
  bool calibration_pending_ = false;
  bool io_offset_estimated_ = false;
  bool audio_server_error_shown_ = false;
  std::string loaded_io_offset_key_;
  nlohmann::json last_slow_state_ = nullptr;
  nlohmann::json default_params_ = nlohmann::json::object();
  nlohmann::json last_roles_ = nlohmann::json::array();

  int mirror_mode_ = 0;
  bool style_linked_ = false;
  bool guidance_available_ = false;
  bool mirror_guided_ = false;
  float classic_mirror_ = 0.0f;
  float saved_coarse_style_ = 0.0f;
  float saved_fine_style_ = 0.0f;

  float silence_countdown_sec_ = 0.0f;
  double silence_remaining_ = -1.0;
  bool silence_countdown_started_ = false;
  double last_tick_time_ = 0.0;
  std::set<int> auto_increment_on_;
  float auto_increment_interval_sec_ = 0.0f;
  double auto_increment_elapsed_ = 0.0;

  std::unique_ptr<library::VerdelOnboarding> onboarding_;
  bool app_nap_held_ = false;

  // A restart asked for while another runs: merged and run when it ends.
  struct PendingRestart {
    bool wanted = false;
    bool reinit = false;
    std::vector<Completion> completions;
  };
  PendingRestart pending_restart_;
  // The mapper switch as last set through the parameter table; a fresh
  // engine starts with its own default, so it is set again after init.
  std::optional<bool> mapper_choice_;
  // The command line's I/O offset: in force for the device pair of the
  // start-up until the offset is set otherwise; never saved.
  struct LaunchIoOffset {
    float frames = 0.0f;
    std::string key;
  };
  std::optional<LaunchIoOffset> launch_io_offset_;
  bool io_offset_from_launch_ = false;

  std::shared_ptr<platform::TaskGroup> jobs_;
  std::shared_ptr<FrameMailbox> frames_;
  bool shut_down_ = false;
  bool shutdown_timed_out_ = false;  // a job may still use the processor
  void* native_window_ = nullptr;
  std::shared_ptr<int> alive_;  // work queued elsewhere holds it weakly

  // --- Presets, their preview and MIDI input (controller_presets.cpp, controller_midi.cpp) ---
  // The preset files; the factory list is read at first use, from the bundle.
  PresetStore& presetStore();
  std::unique_ptr<PresetStore> preset_store_;
  std::unique_ptr<PresetPreview> preset_preview_;  // made at the first preview
  std::unique_ptr<MidiInput> midi_input_;          // none while MIDI is off
};

}  // namespace tamboril::app
