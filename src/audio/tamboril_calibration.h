#pragma once
// The calibration front end: runs the automatic round-trip measurement
// (permission and audio checks, a warm start of the processor, then the
// calibration engine) and the manual mode (the processor replays the input
// delayed while the user moves the I/O offset), and reports through four
// handlers that are always called on the main queue.
//
// Every method is called on the main thread.

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace tamboril {
class TamborilProcessor;
namespace platform {
class MainQueue;
class BackgroundQueue;
}  // namespace platform
}  // namespace tamboril

namespace tamboril::audio {

class TamborilAudioIO;

class TamborilCalibration {
 public:
  using LogHandler = std::function<void(const std::string& text, const std::string& level)>;
  using ProgressHandler = std::function<void(float progress, const std::string& status)>;
  using CompletionHandler = std::function<void(const nlohmann::json& result)>;
  using OffsetHandler = std::function<void(float offset_frames)>;

  // initWithProcessor:audioIO:. `queue` and `background` default to the
  // application's main queue and worker pool.
  TamborilCalibration(TamborilProcessor* processor, TamborilAudioIO* audio_io, platform::MainQueue* queue = nullptr,
                      platform::BackgroundQueue* background = nullptr);
  ~TamborilCalibration();
  TamborilCalibration(const TamborilCalibration&) = delete;
  TamborilCalibration& operator=(const TamborilCalibration&) = delete;

  bool isCalibrating() const;

  // The automatic measurement; results arrive through the handlers.
  void startWithMode(const std::string& mode, int warmstartMs, bool fullModelPipeline, float minSharpness);
  bool startManual();
  void confirmManual();
  void cancel();

  // Hops to the main queue, then calls the handler when set.
  void log(const std::string& text, const std::string& level);
  void progress(float progress, const std::string& status);
  void complete(const nlohmann::json& result);

  void setLogHandler(LogHandler handler) { log_handler_ = std::move(handler); }
  void setProgressHandler(ProgressHandler handler) { progress_handler_ = std::move(handler); }
  void setCompletionHandler(CompletionHandler handler) { completion_handler_ = std::move(handler); }
  void setOffsetHandler(OffsetHandler handler) { offset_handler_ = std::move(handler); }
  const LogHandler& logHandler() const { return log_handler_; }
  const ProgressHandler& progressHandler() const { return progress_handler_; }
  const CompletionHandler& completionHandler() const { return completion_handler_; }
  const OffsetHandler& offsetHandler() const { return offset_handler_; }

  // The platform's answer on microphone access. Linux has no such
  // permission: always granted unless a test replaces it.
  enum class MicrophonePermission { NotDetermined, Restricted, Denied, Authorized };
  using PermissionSource = std::function<MicrophonePermission()>;
  void setPermissionSource(PermissionSource source) { permission_source_ = std::move(source); }

  // How the warm start waits between its progress reports (milliseconds,
  // on the worker pool). Tests replace it with a fake clock.
  using WarmstartSleep = std::function<void(int ms)>;
  void setWarmstartSleep(WarmstartSleep sleep) { warmstart_sleep_ = std::move(sleep); }

 private:
  struct WarmStart {
    int warmstart_ms;
    bool full_model_pipeline;
    bool was_paused;
    bool pulse;
    float min_sharpness;
    int buffer_size;
    int virtual_capacity;
  };
  void warmStart(const WarmStart& run);
  void failStart(int warmstartMs, bool was_paused, const std::string& user_text, const std::string& log_text);
  void installEngineCallbacks();

  TamborilProcessor* processor_;
  TamborilAudioIO* audio_io_;
  platform::MainQueue* queue_;
  platform::BackgroundQueue* background_;
  std::atomic<bool> is_calibrating_{false};
  float manual_start_offset_ = 0.0f;
  LogHandler log_handler_;
  ProgressHandler progress_handler_;
  CompletionHandler completion_handler_;
  OffsetHandler offset_handler_;
  PermissionSource permission_source_;
  WarmstartSleep warmstart_sleep_;
  // Serialises the engine's start (warm start) and cancel (main thread).
  std::mutex engine_mutex_;
  // Work queued elsewhere holds it weakly and locks it while it runs; the
  // destructor waits until the last such lock is released.
  std::shared_ptr<int> alive_;
  std::future<void> released_;
};

}  // namespace tamboril::audio
