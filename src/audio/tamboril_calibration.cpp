/*
 * Runs latency calibration, either automatically through the processor's engine or by hand through
 * its delay mode. An automatic run checks permission and devices in the caller, warms the pipeline
 * up on the worker pool, then starts the engine, whose callbacks deliver the result. Log, progress
 * and completion reports are posted to the main queue. Cancelling works through a shared flag that
 * the warm-up polls, plus a mutex that orders it against the engine's start. A liveness token lets
 * late work notice that the object has gone and lets the destructor wait for work still inside it.
 */
#include "audio/tamboril_calibration.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "audio/audio_io.h"
#include "audio/calibration_engine.h"
#include "platform/background_queue.h"
#include "platform/main_queue.h"
#include "processor/tamboril_processor.h"

namespace tamboril::audio {

namespace {

using calibration::CalibrationEngine;
using calibration::CalibrationMode;
using calibration::CalibrationResult;

constexpr char kPermissionText[] =
    "Microphone access is off. Allow Tamboril in System Settings > Privacy & Security > Microphone.";
constexpr char kOutputFailedText[] = "Output device failed to start. Check your headphones or audio interface.";
constexpr char kInputFailedText[] = "Input device failed to start. Check your mic or audio interface.";
constexpr char kEngineRefusedText[] = "Calibration engine was already active or failed to initialize.";

// The frame constants must agree with each other: 1920 samples at 48 per ms make the 40 ms frame,
// so a lead of 5 frames is 200 ms.
constexpr double kLeadFrames = 5.0;
constexpr double kFrameMs = 40.0;
constexpr int kFrameSamples = 1920;
constexpr double kSamplesPerMs = 48.0;
// The warm-up sleeps in slices this long, which bounds how late it notices a cancel.
constexpr int kWarmstartStepMs = 100;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes, the first only measuring. That pass uses up its argument list, hence the
// copy. The buffer has one extra char for the terminator, cut off again afterwards; a formatting
// error gives an empty string.
std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, pattern, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), pattern, args);
    text.resize(static_cast<size_t>(length));
  }
  va_end(args);
  return text;
}

// Text from the engine, or empty when it is not valid UTF-8 (the page could
// not carry it).
std::string utf8_or_empty(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ? text : std::string();
}

// The output cushion beyond one model frame, in ms.
double pipeline_ms(int virtual_capacity) {
  // A capacity of 3840 samples gives (3840 - 1920) / 48 = 40 ms.
  return static_cast<double>(virtual_capacity - kFrameSamples) / kSamplesPerMs;
}

nlohmann::json failure(const std::string& text) { return {{"success", false}, {"error", text}}; }

}  // namespace

TamborilCalibration::TamborilCalibration(TamborilProcessor* processor, TamborilAudioIO* audio_io,
                                         platform::MainQueue* queue, platform::BackgroundQueue* background)
    : processor_(processor),
      audio_io_(audio_io),
      queue_(queue ? queue : &platform::MainQueue::main()),
      background_(background ? background : &platform::BackgroundQueue::global()) {
  // The deleter of alive_ fulfils the promise, so released_ becomes ready when the last strong
  // reference goes, on whichever thread drops it. Work on other threads holds a weak reference and
  // locks it while it uses the object.
  auto released = std::make_shared<std::promise<void>>();
  released_ = released->get_future();
  alive_ = std::shared_ptr<int>(new int(0), [released](int* p) {
    delete p;
    released->set_value();
  });
}

TamborilCalibration::~TamborilCalibration() {
  // A warm start under way stops at its next step; a callback of the engine
  // under way finishes. Neither touches this object afterwards.
  is_calibrating_.store(false);
  // Drops the object's own reference; the wait then lasts until running work has dropped its own.
  // Destroying the object from inside the warm start or an engine callback would wait for itself
  // forever.
  alive_.reset();
  released_.wait();
}

// The flag alone is not enough: cancel() and the completion callback lower it without looking at
// the engine's state, and manual mode never raises it. So the engine must also be at rest and the
// manual delay off.
bool TamborilCalibration::isCalibrating() const {
  if (is_calibrating_.load()) return true;
  if (processor_ == nullptr) return false;
  if (!calibration::is_resting(processor_->calibration_engine_.state_.load())) return true;
  return processor_->manual_delay_mode_.load();
}

// --- Hops to the main queue ---

void TamborilCalibration::log(const std::string& text, const std::string& level) {
  // The task checks the token before it reads any member, so a message still queued when the
  // object goes is dropped. It takes no strong reference, so the destructor does not wait for it
  // and must not run in parallel with the queue's tasks.
  std::weak_ptr<int> weak = alive_;
  queue_->post([this, weak, text, level] {
    if (weak.expired() || !log_handler_) return;
    // Calls a copy, so a handler that replaces log_handler_ does not destroy the function being
    // run.
    const LogHandler handler = log_handler_;
    handler(text, level.empty() ? std::string("info") : level);
  });
}

void TamborilCalibration::progress(float value, const std::string& status) {
  std::weak_ptr<int> weak = alive_;
  queue_->post([this, weak, value, status] {
    if (weak.expired() || !progress_handler_) return;
    const ProgressHandler handler = progress_handler_;
    handler(value, status);
  });
}

void TamborilCalibration::complete(const nlohmann::json& result) {
  std::weak_ptr<int> weak = alive_;
  queue_->post([this, weak, result] {
    if (weak.expired() || !completion_handler_) return;
    const CompletionHandler handler = completion_handler_;
    handler(result);
  });
}

// --- Automatic calibration ---

void TamborilCalibration::failStart(int warmstartMs, bool was_paused, const std::string& user_text,
                                    const std::string& log_text) {
  // Pauses again only if startWithMode() lifted the pause, which it does just for a positive
  // warm-up. The log gets the detailed cause, the completion the text for the user.
  if (warmstartMs > 0 && was_paused) processor_->paused_.store(true);
  log(log_text, "error");
  complete(failure(user_text));
}

void TamborilCalibration::startWithMode(const std::string& mode, int warmstartMs, bool fullModelPipeline,
                                        float minSharpness) {
  if (processor_ == nullptr) {
    log("[Init ERROR] Cannot start calibration: no processor.", "error");
    return;
  }
  log(format("[1/5 Init] startCalibration received (mode=%s, warmstart=%dms, fullModel=%s, minSharpness=%.1f)",
             mode.c_str(), warmstartMs, fullModelPipeline ? "YES" : "NO", static_cast<double>(minSharpness)),
      "info");

  // With no permission source the microphone counts as allowed. Only Restricted and Denied stop
  // the run.
  const MicrophonePermission permission = permission_source_ ? permission_source_() : MicrophonePermission::Authorized;
  if (permission == MicrophonePermission::Restricted || permission == MicrophonePermission::Denied) {
    log(std::string("[AudioEngine ERROR] ") + kPermissionText, "error");
    complete(failure(kPermissionText));
    return;
  }

  // Must be read before the store below, or the earlier pause would be forgotten. From here on,
  // failures go through failStart() so that it is put back.
  const bool was_paused = processor_->paused_.load();
  if (warmstartMs > 0) processor_->paused_.store(false);

  if (audio_io_ == nullptr || !audio_io_->isSetUp()) {
    failStart(warmstartMs, was_paused, kOutputFailedText, "[AudioEngine ERROR] Audio engine is not set up!");
    return;
  }
  if (audio_io_->isOutputRunning()) {
    log("[AudioEngine] Output engine is already running.", "info");
  } else {
    AudioIOError error;
    if (!audio_io_->startOutput(&error)) {
      failStart(warmstartMs, was_paused, kOutputFailedText,
                "[AudioEngine ERROR] Output engine failed to start: " +
                    (error.message.empty() ? std::string("unknown error") : error.message));
      return;
    }
    log("[AudioEngine] Output engine started successfully.", "info");
  }
  // Calibration needs the live microphone, so a processor reading its input from a file is
  // refused.
  if (!processor_->config_.input_file_path.empty()) {
    failStart(warmstartMs, was_paused, kInputFailedText,
              "[AudioEngine ERROR] Running in file input mode; live microphone input is disabled!");
    return;
  }
  if (!audio_io_->isInputConfigured()) {
    failStart(warmstartMs, was_paused, kInputFailedText,
              "[AudioEngine ERROR] Input chain is not configured! Please ensure a valid microphone device is active.");
    return;
  }
  if (audio_io_->isInputRunning()) {
    log("[AudioEngine] Microphone input engine is already running.", "info");
  } else {
    AudioIOError error;
    if (!audio_io_->startInput(&error)) {
      failStart(warmstartMs, was_paused, kInputFailedText,
                "[AudioEngine ERROR] Input engine failed to start: " +
                    (error.message.empty() ? std::string("unknown error") : error.message));
      return;
    }
    log("[AudioEngine] Microphone input engine started successfully.", "info");
  }

  // Raised before the job is posted, since a warm start that finds the flag down takes it for a
  // cancel and ends. The callbacks too must be in place before the engine can start.
  is_calibrating_.store(true);
  installEngineCallbacks();

  // Read here, on the main thread, where the processor's configuration is
  // written.
  const WarmStart run{warmstartMs,
                      fullModelPipeline,
                      was_paused,
                      mode == "pulse",
                      minSharpness,
                      audio_io_->bufferSize(),
                      processor_->config_.virtual_capacity};
  // The queued job holds only a weak reference, so a job that has not begun does not hold up the
  // destructor. Once it runs, the locked reference makes the destructor wait until warmStart()
  // returns.
  std::weak_ptr<int> weak = alive_;
  background_->post([this, weak, run] {
    const std::shared_ptr<int> alive = weak.lock();
    if (alive) warmStart(run);
  });
}

void TamborilCalibration::installEngineCallbacks() {
  CalibrationEngine& engine = processor_->calibration_engine_;
  std::weak_ptr<int> weak = alive_;
  // The engine may outlive this object, so each callback locks the token first and does nothing
  // when that fails. The value is a fraction: 0.256 is logged as 26%.
  engine.progress_cb_ = [this, weak](float value, const std::string& text) {
    const std::shared_ptr<int> alive = weak.lock();
    if (!alive) return;
    const std::string status = utf8_or_empty(text);
    log(format("[Engine %ld%%] %s", std::lround(static_cast<double>(value) * 100.0), status.c_str()), "info");
    progress(value, status);
  };
  engine.completion_cb_ = [this, weak](const CalibrationResult& result) {
    const std::shared_ptr<int> alive = weak.lock();
    if (!alive) return;
    // Lowered before the result is posted, so the completion handler does not find the flag still
    // up from this run.
    is_calibrating_.store(false);
    const std::string error = utf8_or_empty(result.error_message);
    if (result.success) {
      log(format("[5/5 SUCCESS] RTL=%.2f ms (%.2f frames), PeakRatio=%.1f, EnergyRatio=%.1f, Sharpness=%.1f -> "
                 "Golden Offset=%.2f frames",
                 result.hardware_rtl_ms, result.hardware_rtl_frames, static_cast<double>(result.quality.peak_ratio),
                 static_cast<double>(result.quality.energy_ratio), static_cast<double>(result.quality.peak_sharpness),
                 result.suggested_offset_frames),
          "success");
    } else {
      log("[5/5 FAILED] Calibration routine failed: " + error, "error");
    }
    // Success and failure share one set of keys; the caller tells them apart by "success".
    complete({{"success", result.success},
              {"hardwareRtlMs", result.hardware_rtl_ms},
              {"hardwareRtlFrames", result.hardware_rtl_frames},
              {"suggestedOffsetFrames", result.suggested_offset_frames},
              {"peakRatio", result.quality.peak_ratio},
              {"energyRatio", result.quality.energy_ratio},
              {"peakSharpness", result.quality.peak_sharpness},
              {"error", error}});
  };
}

// Worker pool.
void TamborilCalibration::warmStart(const WarmStart& run) {
  const int w = run.warmstart_ms;
  if (w > 0) {
    log(format("[2/5 Warmstart] Starting pipeline warmstart (%d ms, fullModel=%s)...", w,
               run.full_model_pipeline ? "YES" : "NO"),
        "info");
    // Repeats the store made in startWithMode(), as the pause may have been set again while this
    // job was queued.
    processor_->paused_.store(false);
    // For 250 ms the steps are 100, 100 and 50, with progress 0.02, 0.06 and 0.10. It stays below
    // the 0.15 reported after the loop, so the bar does not run backwards.
    for (int elapsed = 0; elapsed < w;) {
      if (!is_calibrating_.load()) break;
      // The floor of 0.1 keeps the text from showing 0.0 s in the last slice.
      const double seconds = std::max(static_cast<double>(w - elapsed) / 1000.0, 0.1);
      progress(0.02f + 0.1f * static_cast<float>(elapsed) / static_cast<float>(w),
               format(run.full_model_pipeline ? "Stabilizing neural model pipeline (%.1f s)..."
                                              : "Stabilizing audio pipeline buffers (%.1f s)...",
                      seconds));
      const int step = std::min(w - elapsed, kWarmstartStepMs);
      // When set, this hook replaces the real sleep; elapsed counts the requested steps, not
      // measured time.
      if (warmstart_sleep_) {
        warmstart_sleep_(step);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
      }
      elapsed += step;
    }
  }
  if (!is_calibrating_.load()) {
    log("[WARN] Calibration was cancelled during warmstart phase.", "warn");
    return;
  }

  log("[3/5 Snapshot] Taking 10 pipeline latency snapshots (500 ms)...", "info");
  progress(0.15f, "Snapshotting pipeline latency...");

  // The pause lifted for the warm-up returns before the engine starts. Without a warm-up it was
  // never lifted.
  if (w > 0 && run.was_paused) processor_->paused_.store(true);

  // Uses the capacity copied on the main thread, not the live configuration.
  const double buffering_ms = pipeline_ms(run.virtual_capacity);
  log(format("[3/5 Pipeline] Buffering: %.2f ms, lead=%.1f frames", buffering_ms, kLeadFrames), "info");
  log("[4/5 Calibration] Invoking CalibrationEngine::start()...", "info");

  // Three device buffers of start skew at most.
  const double skew_limit_ms = run.buffer_size < 1 ? 32.0 : 3.0 * run.buffer_size / kSamplesPerMs;
  // A 512-sample buffer makes the limit above 3 * 512 / 48 = 32 ms, equal to the fallback for a
  // size below 1. The result is declared outside the block so that the mutex is free again before
  // the reports below.
  bool started = false;
  {
    // cancel() lowers the flag before it takes this mutex. If it gets the mutex first, the check
    // below sees the flag down; if this thread does, cancel() then reaches an engine already
    // started.
    std::lock_guard<std::mutex> lock(engine_mutex_);
    // A cancel after the warm-up's last look must not be followed by a run.
    if (!is_calibrating_.load()) return;
    started = processor_->calibration_engine_.start(run.pulse ? CalibrationMode::Pulse : CalibrationMode::Sweep,
                                                    kLeadFrames, run.min_sharpness, buffering_ms, skew_limit_ms);
  }
  if (started) return;  // the engine's callbacks carry the run from here
  log("[ERROR] CalibrationEngine::start() returned false! Engine is already active or allocation failed.", "error");
  is_calibrating_.store(false);
  complete(failure(kEngineRefusedText));
}

// --- Manual calibration ---

bool TamborilCalibration::startManual() {
  if (processor_ == nullptr || isCalibrating()) return false;
  // Kept for cancel(), which hands it back through the offset handler.
  manual_start_offset_ = processor_->io_offset_frames_.load();
  processor_->manual_delay_frames_.store(100);
  // Raised last, after the delay it goes with is stored.
  processor_->manual_delay_mode_.store(true);
  return true;
}

void TamborilCalibration::confirmManual() {
  if (processor_ == nullptr || !processor_->manual_delay_mode_.load()) return;
  // The clamped offset is also written back, so the processor and the reported latency use the
  // same value.
  const float offset = std::clamp(processor_->io_offset_frames_.load(), 0.0f, 6.0f);
  processor_->io_offset_frames_.store(offset);
  processor_->manual_delay_mode_.store(false);

  const double pipeline = pipeline_ms(processor_->config_.virtual_capacity);
  // The lead left over by the offset, less the cushion, is the latency. Offset 2 with a 40 ms
  // cushion gives (5 - 2) * 40 - 40 = 80 ms, or 2 frames; offsets beyond the lead would go
  // negative and give 0.
  const double latency = std::max((kLeadFrames - static_cast<double>(offset)) * kFrameMs - pipeline, 0.0);
  log(format("[Manual Calibration] Confirmed Offset=%.2f frames -> Hardware RTL=%.2f ms (%.2f frames, "
             "pipeline=%.2f ms, lead=%.1f frames)",
             static_cast<double>(offset), latency, latency / kFrameMs, pipeline, kLeadFrames),
      "success");
  // Same keys as an engine result plus "manual"; the quality figures are zero because no signal
  // was measured.
  complete({{"success", true},
            {"manual", true},
            {"hardwareRtlMs", latency},
            {"hardwareRtlFrames", latency / kFrameMs},
            {"suggestedOffsetFrames", offset},
            {"peakRatio", 0.0f},
            {"energyRatio", 0.0f},
            {"peakSharpness", 0.0f},
            {"error", ""}});
}

void TamborilCalibration::cancel() {
  log("[Cancel] Calibration cancelled.", "warn");
  // Must come before the mutex is taken: a warm start waiting to start the engine rechecks this
  // flag under it.
  is_calibrating_.store(false);
  if (processor_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(engine_mutex_);
    processor_->calibration_engine_.cancel();
  }
  // Leaves manual mode first, then passes the offset saved by startManual() to the handler,
  // directly on the calling thread and not through the main queue.
  if (processor_->manual_delay_mode_.load()) {
    processor_->manual_delay_mode_.store(false);
    if (offset_handler_) {
      const OffsetHandler handler = offset_handler_;
      handler(manual_start_offset_);
    }
  }
}

}  // namespace tamboril::audio
