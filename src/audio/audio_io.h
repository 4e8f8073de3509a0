#pragma once
// The audio I/O object: connects the processor to the sound server. The
// output side plays 48 kHz stereo float audio rendered from the processor's
// output rings (or the calibration test signal) on the chosen output
// device; the capture side records the chosen input device, picks two
// channels, resamples to 48 kHz and feeds the microphone rings. It also
// lists the devices, reports their latencies and reacts to device changes,
// and it outlives the sound server: when the server goes away it retries
// the connection and, once the server answers again, binds the devices
// again and plays on.
//
// Every method runs on the main thread. Change notifications from the
// sound server are moved to the main queue before they touch any state.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/device_backend.h"
#include "audio/input_capture.h"
#include "audio/output_render.h"
#include "platform/main_queue.h"

namespace tamboril {
class TamborilProcessor;
}  // namespace tamboril

namespace tamboril::audio {

struct AudioIOError {
  std::string domain;
  int code = 0;
  std::string message;
};

class TamborilAudioIO {
 public:
  // `backend` defaults to the PulseAudio backend, `queue` to the main queue.
  explicit TamborilAudioIO(TamborilProcessor* processor, std::shared_ptr<DeviceBackend> backend = nullptr,
                           platform::MainQueue* queue = nullptr);
  ~TamborilAudioIO();
  TamborilAudioIO(const TamborilAudioIO&) = delete;
  TamborilAudioIO& operator=(const TamborilAudioIO&) = delete;

  // --- Output side and life cycle ---
  bool setup(AudioIOError* error = nullptr);
  bool isSetUp() const { return output_engine_; }
  bool configureOutputChain();
  // Binds the output to the device of `uid`, or the default output device.
  void bindEngine(const std::string& uid, bool input);
  bool startOutput(AudioIOError* error = nullptr);
  bool isOutputRunning() const;
  void start();
  void pause();
  void stop();
  bool rebuildOutputChain();
  void handleOutputConfigurationChange();

  // --- Capture side ---
  bool configureInputChainForDevice(std::uint32_t device);
  void releaseInputBuffers();
  void teardownInputUnit();
  bool rebuildInputChain();
  bool startInputHardware(AudioIOError* error = nullptr);
  void stopInputHardware();
  bool startInput(AudioIOError* error = nullptr);
  bool isInputConfigured() const;
  bool isInputRunning() const;
  void resetInputConverter();
  // Read-and-clear of the input peaks; false (outputs untouched) while the
  // capture is stopped or unconfigured.
  bool takeInputPeak(float* left, float* right);

  // --- Devices ---
  std::uint32_t currentDevice(bool input);
  std::string currentDeviceUID(bool input);  // empty when none
  // [{"id","name","channels","selected"}]; devices that share a name are
  // told apart in their names (distinct_device_names).
  nlohmann::json devices(bool input);
  nlohmann::json inputDevices() { return devices(true); }
  nlohmann::json outputDevices() { return devices(false); }
  void setInputDevice(std::uint32_t device);
  void setOutputDevice(std::uint32_t device);
  const std::string& preferredInputUID() const { return preferred_input_uid_; }
  const std::string& preferredOutputUID() const { return preferred_output_uid_; }
  void setPreferredInputUID(const std::string& uid) { preferred_input_uid_ = uid; }
  void setPreferredOutputUID(const std::string& uid) { preferred_output_uid_ = uid; }
  const std::function<void()>& devicesChangedHandler() const { return devices_changed_handler_; }
  void setDevicesChangedHandler(std::function<void()> handler) { devices_changed_handler_ = std::move(handler); }
  int bufferSize();
  void updateHardwareLatency();
  double inLatencyMs() const { return in_latency_ms_; }
  double outLatencyMs() const { return out_latency_ms_; }
  void registerConfigurationChangeObservers();
  void observeInputDevice(std::uint32_t device);
  void removeInputDeviceListener();
  void handleHardwarePropertyChange();
  void handleInputDeviceChange();

  // --- The sound server (audio_io_server.cpp) ---
  // Why the sound server cannot be reached, in the client library's words;
  // empty while it answers (and while the first attempt to reconnect runs).
  const std::string& serverError() const { return server_error_; }
  // The connection ended: the streams go, and reconnection attempts follow
  // at once and then after growing delays, until the server answers. No
  // attempt waits on the main thread: its outcome comes back on the main
  // queue, and one that has not come within kConnectAttemptMs counts as
  // failed.
  void handleServerLost();
  bool isReconnecting() const { return reconnecting_; }
  static constexpr unsigned kFirstReconnectDelayMs = 100;
  static constexpr unsigned kMaxReconnectDelayMs = 1000;
  static constexpr unsigned kConnectAttemptMs = 3000;
  // Set-up waits this long for the server's first answer, so that a server
  // that answers at once is in use before set-up returns; beyond it the
  // attempts go on in the background.
  static constexpr unsigned kSetupConnectWaitMs = 1000;
  // The reason shown for a server that answered set-up's first call and
  // was lost before set-up ended.
  static constexpr char kServerLostReason[] = "connection lost";

  // The device backend the streams are opened on (other players of the
  // application open theirs on it too).
  const std::shared_ptr<DeviceBackend>& backend() const { return backend_; }

  // For tests and tools.
  const OutputRenderer* outputRenderer() const { return renderer_.get(); }
  InputCapture* inputChain() const { return input_chain_.get(); }
  std::uint32_t inputDeviceID() const { return input_device_id_; }
  double inputSampleRate() const { return input_sample_rate_; }
  std::uint32_t observedInputDevice() const { return observed_input_device_; }

 private:
  std::vector<DeviceInfo> listDevices(bool input);
  std::uint32_t deviceForUID(const std::string& uid, bool input);
  std::uint32_t defaultDevice(bool input);
  bool findDevice(std::uint32_t id, bool input, DeviceInfo* out);
  bool fileMode() const;
  void post(std::function<void()> task);
  // The sound server's reconnection (audio_io_server.cpp).
  // The streams of a server that is gone go, with a line in the log.
  void dropServerStreams();
  void retryServerConnection();
  // The outcome of attempt `attempt`, on the main queue: from the backend,
  // or from the attempt's timer. The first to come counts.
  void endConnectAttempt(std::uint64_t attempt, bool connected, const std::string& reason);
  // Keeps the reason of the first failed attempt and logs it; false when
  // one is kept already.
  bool noteServerUnreachable(const std::string& reason);
  void scheduleReconnect();

  TamborilProcessor* processor_;
  std::shared_ptr<DeviceBackend> backend_;
  platform::MainQueue* queue_;
  std::shared_ptr<int> alive_;  // queued tasks hold it weakly

  // A change of the output stream is reported on the output audio thread;
  // it only raises this signal, whose handler runs on the main queue.
  std::unique_ptr<platform::MainQueue::Signal> output_change_signal_;

  // Output side: the "engine" is the bound device plus the renderer; the
  // connected stream plays the renderer's output.
  bool output_engine_ = false;
  DeviceInfo bound_output_;
  std::unique_ptr<OutputRenderer> renderer_;
  std::unique_ptr<OutputStream> output_stream_;

  // Capture side.
  std::unique_ptr<InputStream> input_unit_;
  std::uint32_t input_device_id_ = 0;
  double input_sample_rate_ = 0.0;
  int input_channels_ = 0;
  bool input_running_ = false;
  std::unique_ptr<InputCapture> input_chain_;

  // Change handling.
  std::uint32_t observed_input_device_ = 0;
  bool input_rebuild_scheduled_ = false;
  bool hardware_listener_ = false;
  bool configuration_observer_ = false;

  // The sound server: why it is unreachable, whether reconnection attempts
  // run, and the delay before the next one.
  std::string server_error_;
  bool reconnecting_ = false;
  unsigned reconnect_delay_ms_ = kFirstReconnectDelayMs;
  std::uint64_t connect_attempt_ = 0;  // the number of the latest attempt
  bool attempt_open_ = false;          // it has not ended yet

  bool active_ = false;
  bool output_desired_running_ = false;
  std::string preferred_input_uid_;
  std::string preferred_output_uid_;
  std::function<void()> devices_changed_handler_;
  double in_latency_ms_ = 0.0;
  double out_latency_ms_ = 0.0;
};

}  // namespace tamboril::audio
