// The controller's set-up order, the command-line values it applies, its
// error record, the play switch and shutdown.
#include "app/tamboril_controller.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/frame_mailbox.h"
#include "app/midi_input.h"
#include "app/preset_preview.h"
#include "app/preset_store.h"
#include "audio/audio_io.h"
#include "audio/tamboril_calibration.h"
#include "library/paths.h"
#include "library/verdel_onboarding.h"
#include "platform/background_queue.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "processor/tamboril_processor.h"

namespace tamboril::app {

using nlohmann::json;

namespace {

constexpr char kCustomResourcesPathKey[] = "Quillon_CustomResourcesPath";
constexpr char kDevServerPortVariable[] = "TAMBORIL_DEV_SERVER_PORT";

// The folder's last path component ("/a/b/" gives "b").
std::string lastPathComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// The developer's page server port: an environment variable, 0 (none) unless
// it holds a port number.
int developerServerPort() {
  const char* text = std::getenv(kDevServerPortVariable);
  if (!text || !*text) return 0;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  return (*end == '\0' && port > 0 && port < 65536) ? static_cast<int>(port) : 0;
}

}  // namespace

TamborilController::TamborilController(TamborilProcessor* processor, const TamborilLaunchOptions& launch,
                                       ControllerServices services)
    : VerdelWebHostController(services.queue),
      processor_(processor),
      services_(std::move(services)),
      settings_(services_.settings ? services_.settings : &platform::Settings::standard()),
      background_(services_.background ? services_.background : &platform::BackgroundQueue::global()),
      uptime_(services_.uptime ? services_.uptime
                               : std::function<double()>([] { return g_get_monotonic_time() / 1e6; })),
      jobs_(std::make_shared<platform::TaskGroup>()),
      frames_(std::make_shared<FrameMailbox>()),
      alive_(std::make_shared<int>(0)) {
  // 1. Host properties.
  setInitialViewSize({1200, 750});
  setAppKeyPrefix("Tamboril");
  setUiDirectoryName("ui");
  setDevServerPort(developerServerPort());

  // 2. The processor and the command line.
  launch_ = launch;

  // 3. Countdown, errors, auto-increment.
  silence_countdown_sec_ = 10.0f;
  silence_remaining_ = -1.0;
  errors_ = json::object();
  auto_increment_on_ = {71};
  auto_increment_interval_sec_ = 1.0f;

  // 4. Resources folder.
  std::string resources = settings().get_string(kCustomResourcesPathKey, "");
  if (resources.empty()) resources = quillon::paths::get_resources_dir();
  useResourcesAt(resources);

  // 5. Paused until the page asks to play.
  processor_->paused_.store(true);

  // 6. Audio I/O, the remembered devices and the offset of their pair.
  audio_io_ = std::make_shared<audio::TamborilAudioIO>(processor_, services_.audio_backend, &queue());
  restoreAudioDevices();
  loadIoOffset();

  // 7. Calibration front end.
  calibration_ = std::make_unique<audio::TamborilCalibration>(processor_, audio_io_.get(), &queue(), background_);

  // 8. Callbacks, onboarding, MIDI.
  setupCallbacks();
  setupOnboarding();
  setupMidi();

  // 9. Mirror mode.
  mirror_mode_ = 1;
  guidance_available_ = true;

  // 10. The defaults snapshot, before saved or command-line values.
  default_params_ = paramsState();

  // 11. The mirror's held values.
  classic_mirror_ = processor_->live_input_style_.load();
  saved_coarse_style_ = processor_->coarse_style_.load();
  saved_fine_style_ = processor_->fine_style_.load();

  // 12. Saved parameters.
  restoreSavedParams();
  updateMirrorGuidance();

  // 13. Command-line values.
  applyLaunchOptions();

  // 14. Audio set-up.
  restoreAudioDevices();
  audio::AudioIOError error;
  if (audio_io_->setup(&error)) {
    setError(std::nullopt, "audioDevice");
  } else {
    setError(audioDeviceError(error), "audioDevice");
  }
  updateAudioServerError();

  // 15. The offset of the pair in force now (the command line may have
  // chosen an input file), then the command line's own offset for this run.
  loadIoOffset();
  applyLaunchIoOffset();

  // 16. Silent until the countdown has run.
  processor_->force_silence_.store(false);
  startSilenceCountdown();
}

TamborilController::~TamborilController() {
  // MIDI first: its receive thread ends and its port and client go.
  midi_input_.reset();
  shutdown();
  alive_.reset();
  // The per-frame callback posts to this controller's queue; with the
  // inference thread stopped it can go. (After a shutdown that found a job
  // still running, the processor is in that job's hands: leave it alone.)
  if (!shutdown_timed_out_ && processor_ && !processor_->running_.load()) processor_->ui_update_cb_ = nullptr;
  // Calibration handlers and the devices-changed handler capture this
  // controller; their owners go first.
  calibration_.reset();
  if (audio_io_) audio_io_->setDevicesChangedHandler(nullptr);
  onboarding_.reset();
  setAppNapDisabled(false);
}

void TamborilController::toggleDevDrawer() { sendEvent("toggleDevDrawer", nullptr); }

void TamborilController::applyLaunchOptions() {
  if (launch_.temperature) applyParam(0, *launch_.temperature);
  if (launch_.top_k) applyParam(1, static_cast<float>(*launch_.top_k));
  if (launch_.cfg_tonalis) applyParam(3, *launch_.cfg_tonalis);
  if (launch_.cfg_audio) applyParam(49, *launch_.cfg_audio);
  // The I/O offset of the command line is applied after the saved one has
  // been loaded, for this run only (applyLaunchIoOffset).
  if (launch_.virtual_capacity) config_.virtual_capacity = *launch_.virtual_capacity;
  if (launch_.loopback_gain) config_.loopback_gain = *launch_.loopback_gain;
  if (launch_.loopback_tokens) config_.loopback_tokens = *launch_.loopback_tokens;
  if (!launch_.input_file.empty()) config_.input_file_path = launch_.input_file;
  if (!launch_.audio_encoder_path.empty()) config_.audio_encoder_path = launch_.audio_encoder_path;
  if (!launch_.model_dir.empty()) launch_model_name_ = lastPathComponent(launch_.model_dir);
}

void TamborilController::applyLaunchIoOffset() {
  if (!launch_.io_offset_frames || std::isnan(*launch_.io_offset_frames)) return;
  const float frames = std::clamp(*launch_.io_offset_frames, 0.0f, 6.0f);
  launch_io_offset_ = LaunchIoOffset{frames, ioOffsetKey()};
  processor_->io_offset_frames_.store(frames);
  io_offset_estimated_ = false;
  io_offset_from_launch_ = true;
}

void TamborilController::applyModelOverrides() {
  if (launch_.cfg) config_.has_cfg = *launch_.cfg;
  if (launch_.distilled) config_.distilled = *launch_.distilled;
  if (launch_.dad_alpha) config_.dad_alpha = *launch_.dad_alpha;
}

void TamborilController::useResourcesAt(const std::string& path) {
  config_.resources_dir = path;
  if (launch_.audio_encoder_path.empty()) config_.audio_encoder_path = path + "/sondrel/sondrel_encoder_step.mlxfn";
}

void TamborilController::setError(const std::optional<std::string>& message, const std::string& kind) {
  if (message) {
    last_error_ = *message;
    errors_[kind] = *message;
  } else {
    errors_.erase(kind);
  }
}

void TamborilController::reportError(const std::string& message, const std::string& kind) {
  last_error_ = message;
  sendEvent("error", json{{"kind", kind}, {"message", message}});
}

std::string TamborilController::audioDeviceError(const audio::AudioIOError& error) {
  return "Couldn't start audio: " + error.message;
}

std::string TamborilController::audioServerError(const std::string& reason) {
  return "The sound server is not answering (" + reason + "); reconnecting.";
}

void TamborilController::setPlaying(bool play) {
  if (play) {
    stopPreview();
    is_playing_ = true;
  } else {
    is_playing_ = false;
    setAppNapDisabled(false);
  }
  if (config_.model_dir.empty() || is_loading_) return;  // the restart applies it when it ends
  processor_->paused_.store(!play);
  if (play) {
    setAppNapDisabled(true);
    audio_io_->start();
  } else {
    audio_io_->pause();
  }
}

// Linux has no App Nap: only the hold's bookkeeping remains, so that the
// hold exists exactly while playing with a model.
void TamborilController::setAppNapDisabled(bool disable) { app_nap_held_ = disable; }

void TamborilController::runBackgroundJob(std::function<void()> job) {
  std::shared_ptr<platform::TaskGroup> jobs = jobs_;
  jobs->enter();
  background().post([jobs, job = std::move(job)] {
    job();
    jobs->leave();
  });
}

void TamborilController::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  setAppNapDisabled(false);
  stopPreview();
  // A restart job may be inside init or priming, and prompt decodes hand
  // their clips to the processor: let them end before the processor stops.
  if (!jobs_->wait(kShutdownWaitMs)) {
    shutdown_timed_out_ = true;
    platform::system_log(
        "[tamboril] Shutdown: background work still running after %u ms; leaving the processor "
        "to it.",
        kShutdownWaitMs);
  }
  audio_io_->stop();
  if (!shutdown_timed_out_) processor_->stop();
}

}  // namespace tamboril::app
