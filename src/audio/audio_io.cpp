/*
 * Builds, starts and tears down the playback and capture paths between the processor and a
 * DeviceBackend. setup() connects to the server, binds the output, creates the renderer and the
 * capture chain, and starts both paths unless the processor is paused. Later device changes are
 * moved to the main queue and lead to rebuildOutputChain or rebuildInputChain, where active_ and
 * output_desired_running_ decide whether the new output stream plays on. The stream callbacks hold
 * raw pointers to the renderer, the capture chain and the change signal, so a stream must be
 * destroyed before the object it points to. Devices are remembered by UID and looked up in a fresh
 * list when needed; id 0 means no device.
 */
#include "audio/audio_io.h"

#include <algorithm>
#include <cmath>

#include "audio/device_names.h"
#include "audio/pulse_backend.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/realtime_scope.h"
#include "processor/tamboril_processor.h"

namespace tamboril::audio {

namespace {

// Linux has no microphone permission: capture is always authorised (the
// value of an authorised status).
constexpr long kMicrophoneAuthorized = 3;
// Given to the capture chain before the input stream is opened, so it cannot depend on the
// stream's actual buffer size.
constexpr std::uint32_t kMinInputMaxFrames = 4096;

// A null `error` is accepted, since internal restarts have nobody to report to.
void set_error(AudioIOError* error, const std::string& domain, int code, const std::string& message) {
  if (error) *error = AudioIOError{domain, code, message};
}

}  // namespace

// `processor` may be null: setup() then builds nothing. Neither stream exists yet, so both
// latencies start at 0.
TamborilAudioIO::TamborilAudioIO(TamborilProcessor* processor, std::shared_ptr<DeviceBackend> backend,
                                 platform::MainQueue* queue)
    : processor_(processor),
      backend_(backend ? std::move(backend) : std::make_shared<PulseBackend>()),
      queue_(queue ? queue : &platform::MainQueue::main()),
      alive_(std::make_shared<int>(0)) {
  // The audio thread only raises the signal; this handler runs on the main queue. The flag is
  // false until setup() registers the observers and again after stop(), so a change raised outside
  // that span is dropped.
  output_change_signal_ = std::make_unique<platform::MainQueue::Signal>(*queue_, [this] {
    if (configuration_observer_) handleOutputConfigurationChange();
  });
  updateHardwareLatency();
}

// The order matters. stop() ends the input stream, and resetting alive_ turns tasks still in the
// queue into no-ops. The output stream goes before the signal because its change callback holds a
// raw pointer to it, and the capture chain goes last because the input callback used it.
TamborilAudioIO::~TamborilAudioIO() {
  stop();
  alive_.reset();
  output_stream_.reset();  // no change is reported after this
  output_change_signal_.reset();
  if (input_chain_) {
    releaseInputBuffers();
    input_chain_.reset();
  }
}

// Runs `task` later on the main queue unless this object has been destroyed by then. Destruction
// happens on the same thread, so the object cannot disappear between the check and the task.
void TamborilAudioIO::post(std::function<void()> task) {
  std::weak_ptr<int> weak = alive_;
  queue_->post([weak, task = std::move(task)] {
    if (weak.lock()) task();
  });
}

// In file mode the input stream may be open but is not started, because the sound comes from a
// file.
bool TamborilAudioIO::fileMode() const { return processor_ && !processor_->config_.input_file_path.empty(); }

// --- Output side ---

bool TamborilAudioIO::setup(AudioIOError* error) {
  if (processor_ == nullptr) return output_engine_;
  // A repeated call returns true without retrying, even if the first one returned false. Recovery
  // after a failed first call is left to the reconnection and the device change handling.
  if (output_engine_) return true;
  platform::system_log("[tamboril] Microphone authorization status: %ld", kMicrophoneAuthorized);
  // Set before anything can fail, because the change handlers and rebuildOutputChain do nothing
  // while it is false.
  output_engine_ = true;
  std::string unreachable;
  // Comes before bindEngine, which needs the server's device list. It can hold the main thread for
  // up to kSetupConnectWaitMs.
  const bool server_answers = backend_->ensure_connected(&unreachable, kSetupConnectWaitMs);
  bindEngine(preferred_output_uid_, false);
  updateHardwareLatency();
  // The renderer receives addresses of the processor's own members, so the processor must outlive
  // the output stream.
  renderer_ = std::make_unique<OutputRenderer>(
      OutputSources{&processor_->ring_L_, &processor_->ring_R_, &processor_->volume_, &processor_->output_gain_db_,
                    &processor_->file_output_, &processor_->calibration_engine_});
  const bool output_ok = configureOutputChain();

  // The capture side and the change listeners are built even when the
  // output has no device yet, so that a device that shows up later is taken
  // into use by the change handling.
  input_chain_ =
      std::make_unique<InputCapture>(InputSinks{&processor_->ring_mic_L_, &processor_->ring_mic_R_,
                                                &processor_->input_channel_mode_, &processor_->calibration_engine_});
  // Outside file mode this already starts the input hardware, even when the processor is paused,
  // so the meters work. Its result is ignored: playback goes on without a microphone.
  rebuildInputChain();
  registerConfigurationChangeObservers();

  // A server that answered at first may have been lost since, by a query
  // or a stream that got no answer in time: its loss was reported before
  // anyone listened, so the connection itself is asked.
  const bool lost = server_answers && !backend_->connected();
  if (lost) {
    dropServerStreams();
    unreachable = kServerLostReason;
  }
  if (!server_answers || lost) {
    // Both chains are built once the server answers, and started then when
    // the processor plays, as they would have been here.
    output_desired_running_ = !processor_->paused_.load();
    // Must come before the error is composed below, since it fills server_error_.
    noteServerUnreachable(unreachable);
    // While this is set, handleOutputConfigurationChange leaves the output alone.
    reconnecting_ = true;
    reconnect_delay_ms_ = kFirstReconnectDelayMs;
    scheduleReconnect();
    set_error(error, "PulseAudio", 2, "No connection to the sound server (" + server_error_ + ").");
    return false;
  }
  if (!output_ok) {
    set_error(error, "Tamboril", 1, "No usable audio output device.");
    return false;
  }
  if (processor_->paused_.load()) return true;
  // Only an output failure makes setup() fail; a microphone that does not start is logged and
  // otherwise ignored.
  if (!startOutput(error)) return false;
  if (!fileMode()) startInput(nullptr);
  return true;
}

// Opens a stream on bound_output_ but does not start it. With no usable device it returns before
// touching the current stream; once past that check the old stream is gone, even if opening the
// new one fails.
bool TamborilAudioIO::configureOutputChain() {
  if (!output_engine_ || !renderer_) return false;
  platform::system_log("[tamboril] Output hardware format: %d ch, %.0f Hz, bound to %s", bound_output_.channels,
                       bound_output_.rate, bound_output_.uid.empty() ? "(none)" : bound_output_.uid.c_str());
  // Written as a negated comparison so that a NaN rate is rejected along with zero and negative
  // ones.
  if (bound_output_.id == 0 || bound_output_.channels <= 0 || !(bound_output_.rate > 0.0)) {
    platform::system_log("[tamboril] No usable audio output (0 channels / 0 Hz).");
    return false;
  }
  output_stream_.reset();  // disconnect before connecting again
  OutputRenderer* renderer = renderer_.get();
  platform::MainQueue::Signal* changed = output_change_signal_.get();
  std::string failure;
  output_stream_ = backend_->open_output(
      bound_output_,
      [renderer](float* left, float* right, std::uint32_t frames, std::uint64_t uptime_ns) {
        platform::RealtimeScope audio_callback;
        renderer->render(left, right, frames, uptime_ns);
      },
      // The output audio thread (or any other): a flag and a wake-up only.
      [changed] {
        platform::RealtimeScope audio_callback;
        changed->raise();
      },
      &failure);
  if (!output_stream_) {
    platform::system_log("[tamboril] Failed to connect the output chain: %s", failure.c_str());
    return false;
  }
  return true;
}

// Only records the device's description in bound_output_; configureOutputChain opens the stream.
// When no device is found the earlier binding stays.
void TamborilAudioIO::bindEngine(const std::string& uid, bool input) {
  std::uint32_t device = deviceForUID(uid, input);
  if (device == 0) {
    if (!uid.empty()) {
      platform::system_log("[tamboril] Saved %s device %s not found; using the system default.",
                           input ? "input" : "output", uid.c_str());
    }
    device = defaultDevice(input);
    if (device == 0) return;
  }
  if (input) return;  // the capture side binds its device when it opens its stream
  // An open stream on the same device keeps its binding. rebuildOutputChain drops the stream
  // first, so there the device's current rate and channel count are read again.
  if (bound_output_.id == device && output_stream_) return;
  DeviceInfo info;
  if (!findDevice(device, false, &info)) return;
  bound_output_ = info;
  platform::system_log("[tamboril] Bound output device %u: ok", device);
}

// output_desired_running_ becomes true only on success. After a failed start(), active_ is what
// makes the next rebuild try again.
bool TamborilAudioIO::startOutput(AudioIOError* error) {
  if (!output_engine_) return false;
  if (output_stream_ && output_stream_->running()) {
    output_desired_running_ = true;
    return true;
  }
  std::string failure = "no output stream";
  if (output_stream_ && output_stream_->start(&failure)) {
    output_desired_running_ = true;
    return true;
  }
  platform::system_log("[tamboril] Failed to start the output engine: %s", failure.c_str());
  set_error(error, "PulseAudio", 1, failure);
  return false;
}

bool TamborilAudioIO::isOutputRunning() const { return output_stream_ && output_stream_->running(); }

// active_ is set even if the output cannot start now, so that a device appearing later begins to
// play when the output is rebuilt.
void TamborilAudioIO::start() {
  active_ = true;
  startOutput(nullptr);
  if (fileMode()) {
    if (input_chain_) input_chain_->enabled.store(false);
    stopInputHardware();
  } else {
    startInput(nullptr);
  }
}

// Both flags are cleared, so a rebuild during the pause opens the new output stream without
// starting it. Capture is only disabled in the chain while its hardware keeps running:
// isInputRunning() is then false, yet takeInputPeak() still delivers.
void TamborilAudioIO::pause() {
  active_ = false;
  output_desired_running_ = false;
  if (output_stream_) output_stream_->pause();
  if (input_chain_) {
    input_chain_->enabled.store(false);
    input_chain_->request_converter_reset();
    input_chain_->clear_peaks();
  }
  if (fileMode()) {
    stopInputHardware();
  } else if (input_unit_ && !input_running_) {
    startInputHardware(nullptr);  // the meters stay live while paused
  }
}

// Ends listening before the streams go. Change reports already queued find hardware_listener_
// false or no observed device and do nothing. The output stream is paused but kept, and isSetUp()
// stays true.
void TamborilAudioIO::stop() {
  active_ = false;
  output_desired_running_ = false;
  configuration_observer_ = false;
  reconnecting_ = false;
  backend_->cancel_connect();
  if (hardware_listener_) {
    backend_->set_change_listener(nullptr);
    hardware_listener_ = false;
  }
  if (input_chain_) input_chain_->enabled.store(false);
  teardownInputUnit();
  if (output_stream_) output_stream_->pause();
}

// Returns whether a stream could be opened, not whether it plays: a failed start is logged and
// still gives true.
bool TamborilAudioIO::rebuildOutputChain() {
  if (!output_engine_ || !renderer_) return false;
  // Read before the stream is paused and dropped, since isOutputRunning() is false afterwards.
  const bool should_run = isOutputRunning() || active_ || output_desired_running_;
  if (output_stream_) output_stream_->pause();
  output_stream_.reset();
  bindEngine(preferred_output_uid_, false);
  const bool configured = configureOutputChain();
  updateHardwareLatency();
  if (configured && should_run) {
    startOutput(nullptr);
    return true;
  }
  return configured;
}

// The work is queued rather than done in the call, and the conditions are tested when the task
// runs, so a stop of the server noticed in between is taken into account.
void TamborilAudioIO::handleOutputConfigurationChange() {
  post([this] {
    // While the server is away the reconnection builds the output anew.
    if (!output_engine_ || reconnecting_) return;
    platform::system_log("[tamboril] Output configuration changed; restarting output.");
    // A stream that failed with its server: the reconnection takes over
    // (the loss report of the query connection may still be on its way).
    if (!rebuildOutputChain() && !backend_->connected()) {
      handleServerLost();
      return;
    }
    if (devices_changed_handler_) devices_changed_handler_();
  });
}

// --- Capture side ---

bool TamborilAudioIO::configureInputChainForDevice(std::uint32_t device) {
  // The previous input stream must be gone already, as rebuildInputChain ensures; otherwise its
  // thread would use the chain while it is being configured.
  if (device == 0 || !input_chain_) return false;
  DeviceInfo info;
  if (!findDevice(device, true, &info)) {
    platform::system_log("[tamboril] Failed to bind input device %u (device not found).", device);
    return false;
  }
  if (info.channels <= 0 || !(info.rate > 0.0)) {
    platform::system_log(
        "[tamboril] No usable audio input (0 channels / 0 Hz). Continuing without microphone conditioning.");
    return false;
  }
  platform::system_log("[tamboril] Input hardware format: %d ch, %.0f Hz", info.channels, info.rate);
  // The buffers and the converter are ready before the stream exists, so the
  // input thread never sees them being built.
  InputCapture* chain = input_chain_.get();
  // configure() may fill this on success as well as on failure. On success it is logged only after
  // the device is bound.
  std::string line;
  if (!chain->configure(info.rate, static_cast<std::uint32_t>(info.channels), kMinInputMaxFrames, &line)) {
    platform::system_log("%s", line.empty() ? "[tamboril] Failed to allocate the input scratch buffer." : line.c_str());
    return false;
  }
  std::string failure;
  input_unit_ = backend_->open_input(
      info,
      [chain](const float* interleaved, std::uint32_t frames, std::uint64_t uptime_ns) {
        platform::RealtimeScope audio_callback;
        chain->process(interleaved, frames, uptime_ns);
      },
      &failure);
  if (!input_unit_) {
    platform::system_log("[tamboril] Failed to bind input device %u (%s).", device, failure.c_str());
    releaseInputBuffers();
    return false;
  }
  platform::system_log("[tamboril] Bound input device %u: ok", device);
  if (!line.empty()) platform::system_log("%s", line.c_str());
  // Recorded only for an open stream. handleInputDeviceChange compares later reports with these
  // values to decide whether a rebuild is needed.
  input_device_id_ = device;
  input_sample_rate_ = info.rate;
  input_channels_ = info.channels;
  return true;
}

// Call this only when no input stream exists, since the input thread works in these buffers.
void TamborilAudioIO::releaseInputBuffers() {
  if (input_chain_) input_chain_->release();
}

void TamborilAudioIO::teardownInputUnit() {
  removeInputDeviceListener();
  // Must precede the reset below: stopInputHardware clears input_running_ only while the stream
  // exists. If the flag stayed true, startInputHardware would report success for the next stream
  // without starting it.
  stopInputHardware();
  input_unit_.reset();  // no callback runs after this
  input_device_id_ = 0;
  input_sample_rate_ = 0.0;
  input_channels_ = 0;
  releaseInputBuffers();
}

// Picks the preferred device, or the default when that one is missing, and opens it. The chain's
// enabled flag is not touched here, so a rebuild does not itself switch between metering and
// feeding the processor.
bool TamborilAudioIO::rebuildInputChain() {
  if (!input_chain_) return false;
  teardownInputUnit();
  std::uint32_t device = deviceForUID(preferred_input_uid_, true);
  if (device == 0) {
    if (!preferred_input_uid_.empty()) {
      platform::system_log("[tamboril] Saved input device %s not found; using the system default.",
                           preferred_input_uid_.c_str());
    }
    device = defaultDevice(true);
  }
  if (!configureInputChainForDevice(device)) {
    teardownInputUnit();
    // Teardown cleared the observed device, so it is set again even after a failure: a later
    // change of that device then triggers another attempt.
    observeInputDevice(device);
    updateHardwareLatency();
    return false;
  }
  observeInputDevice(device);
  updateHardwareLatency();
  if (fileMode()) return true;
  return startInputHardware(nullptr);
}

// Starts the stream without enabling the chain, which is enough for the meters. Calling it while
// the stream runs is harmless and returns true.
bool TamborilAudioIO::startInputHardware(AudioIOError* error) {
  if (!input_unit_ || !isInputConfigured()) return false;
  if (input_running_) return true;
  std::string failure;
  if (input_unit_->start(&failure)) {
    input_running_ = true;
    return true;
  }
  platform::system_log("[tamboril] Failed to start the input unit (%s) — continuing without microphone conditioning.",
                       failure.c_str());
  set_error(error, "PulseAudio", 1, "Starting the input stream failed (" + failure + ").");
  return false;
}

void TamborilAudioIO::stopInputHardware() {
  if (input_unit_ && input_running_) {
    input_unit_->stop();
    input_running_ = false;
  }
}

// On failure the enabled flag keeps its value. On success input_chain_ is known to exist, because
// startInputHardware checked it.
bool TamborilAudioIO::startInput(AudioIOError* error) {
  if (!startInputHardware(error)) return false;
  input_chain_->enabled.store(true);
  return true;
}

bool TamborilAudioIO::isInputConfigured() const { return input_unit_ && input_chain_ && input_chain_->configured(); }

bool TamborilAudioIO::isInputRunning() const { return input_running_ && input_chain_ && input_chain_->enabled.load(); }

void TamborilAudioIO::resetInputConverter() {
  if (input_chain_) input_chain_->request_converter_reset();
}

// Both peaks are taken, and so cleared, even when one of the pointers is null.
bool TamborilAudioIO::takeInputPeak(float* left, float* right) {
  if (!input_running_ || !isInputConfigured()) return false;
  float l = 0.0f;
  float r = 0.0f;
  input_chain_->take_peaks(l, r);
  if (left) *left = l;
  if (right) *right = r;
  return true;
}

// --- Devices ---

std::vector<DeviceInfo> TamborilAudioIO::listDevices(bool input) { return backend_->list_devices(input); }

// Ids are looked up anew on each call, and only the UID is kept as a preference. An empty or
// unlisted UID gives 0.
std::uint32_t TamborilAudioIO::deviceForUID(const std::string& uid, bool input) {
  if (uid.empty()) return 0;
  for (const DeviceInfo& d : listDevices(input)) {
    if (d.uid == uid) return d.id;
  }
  return 0;
}

// Gives 0 when the server names no default, or names one that is not in the list.
std::uint32_t TamborilAudioIO::defaultDevice(bool input) {
  return deviceForUID(backend_->default_device_uid(input), input);
}

bool TamborilAudioIO::findDevice(std::uint32_t id, bool input, DeviceInfo* out) {
  if (id == 0) return false;
  for (const DeviceInfo& d : listDevices(input)) {
    if (d.id == id) {
      if (out) *out = d;
      return true;
    }
  }
  return false;
}

// Prefers the device of an open stream if it is still listed, then the preferred one, then the
// default. For example, with a stream on device 7 that was unplugged, no preference and default 3,
// the result is 3.
std::uint32_t TamborilAudioIO::currentDevice(bool input) {
  const std::uint32_t bound = input ? (input_unit_ ? input_device_id_ : 0) : (output_stream_ ? bound_output_.id : 0);
  if (bound != 0 && findDevice(bound, input, nullptr)) return bound;
  const std::uint32_t preferred = deviceForUID(input ? preferred_input_uid_ : preferred_output_uid_, input);
  if (preferred != 0) return preferred;
  return defaultDevice(input);
}

std::string TamborilAudioIO::currentDeviceUID(bool input) {
  DeviceInfo info;
  if (!findDevice(currentDevice(input), input, &info)) return {};
  return info.uid;
}

nlohmann::json TamborilAudioIO::devices(bool input) {
  const std::uint32_t current = currentDevice(input);
  const std::vector<DeviceInfo> found = listDevices(input);
  // Names are matched to devices by index, so this must be built from the same list the loop
  // walks.
  const std::vector<std::string> names = distinct_device_names(found);
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < found.size(); ++i) {
    const DeviceInfo& d = found[i];
    list.push_back({{"id", d.id}, {"name", names[i]}, {"channels", d.channels}, {"selected", d.id == current}});
  }
  return list;
}

// An unknown id, including 0, clears the preference, and the system default is followed from then
// on. Before setup() the choice is only stored.
void TamborilAudioIO::setInputDevice(std::uint32_t device) {
  DeviceInfo info;
  preferred_input_uid_ = findDevice(device, true, &info) ? info.uid : std::string();
  if (isSetUp()) {
    rebuildInputChain();
  } else {
    updateHardwareLatency();
  }
}

void TamborilAudioIO::setOutputDevice(std::uint32_t device) {
  DeviceInfo info;
  preferred_output_uid_ = findDevice(device, false, &info) ? info.uid : std::string();
  if (output_engine_) {
    rebuildOutputChain();
  } else {
    updateHardwareLatency();
  }
}

// The output stream's size wins; the input's is used when there is no output stream or it reports
// 0.
int TamborilAudioIO::bufferSize() {
  if (output_stream_ && output_stream_->buffer_frames() > 0) return static_cast<int>(output_stream_->buffer_frames());
  if (input_unit_) return static_cast<int>(input_unit_->buffer_frames());
  return 0;
}

void TamborilAudioIO::updateHardwareLatency() {
  // The server reports what is queued between a stream and its device. For
  // playback that includes the stream's own buffer; for capture one
  // fragment is added, since data arrives a fragment at a time.
  in_latency_ms_ = input_unit_ ? device_latency_ms(input_unit_->latency_frames(), 0, input_unit_->buffer_frames(),
                                                   input_sample_rate_)
                               : 0.0;
  // Playback frames are counted at the stream's fixed 48 kHz, whatever the device's rate, whereas
  // capture uses the rate its stream was opened with.
  out_latency_ms_ = output_stream_ ? device_latency_ms(output_stream_->latency_frames(), 0, 0, 48000.0) : 0.0;
}

// The backend listener is installed once and stays until stop() removes it; further calls only set
// the observer flag again.
void TamborilAudioIO::registerConfigurationChangeObservers() {
  configuration_observer_ = true;
  if (hardware_listener_) return;
  hardware_listener_ = true;
  std::weak_ptr<int> weak = alive_;
  // Copied so that the listener, which may run on another thread, need not read a member of an
  // object that could be gone. `this` is used only after the weak pointer is checked on the main
  // queue.
  platform::MainQueue* queue = queue_;
  backend_->set_change_listener([this, weak, queue](DeviceChange change, std::uint32_t id) {
    // Any thread: only moves the work to the main queue.
    queue->post([this, weak, change, id] {
      if (!weak.lock()) return;
      if (change == DeviceChange::Hardware) {
        if (hardware_listener_) handleHardwarePropertyChange();
      } else if (change == DeviceChange::ServerLost) {
        if (hardware_listener_) handleServerLost();
      } else if (id != 0 && id == observed_input_device_) {
        handleInputDeviceChange();
      }
    });
  });
}

// Only the id is stored; the backend listener filters its reports by it. A device that is not
// listed leaves nothing observed.
void TamborilAudioIO::observeInputDevice(std::uint32_t device) {
  removeInputDeviceListener();
  if (device == 0 || !findDevice(device, true, nullptr)) return;
  observed_input_device_ = device;
}

void TamborilAudioIO::removeInputDeviceListener() { observed_input_device_ = 0; }

// Works out which devices should be in use and rebuilds only the sides that differ. With no
// preference, input open on 5 and the default moved to 8, the wanted input is 8 and the capture
// side is rebuilt. A preferred device that returns is taken back the same way.
void TamborilAudioIO::handleHardwarePropertyChange() {
  std::uint32_t wanted_input = deviceForUID(preferred_input_uid_, true);
  if (wanted_input == 0) wanted_input = defaultDevice(true);
  if (isSetUp()) {
    if (wanted_input != 0 && (!input_unit_ || wanted_input != input_device_id_)) {
      platform::system_log("[tamboril] Hardware input device changed to %u; rebuilding the input chain.", wanted_input);
      rebuildInputChain();
    } else if (wanted_input == 0 && input_unit_) {
      teardownInputUnit();
    }
  }
  // Without an output stream, currentDevice(false) resolves to the same preferred or default
  // device as this lookup, so comparing ids alone would show no change. That is why the condition
  // below also tests for a missing stream.
  std::uint32_t wanted_output = deviceForUID(preferred_output_uid_, false);
  if (wanted_output == 0) wanted_output = defaultDevice(false);
  // An output chain that never got a device is rebuilt too, so output that
  // found no device at set-up starts once one appears.
  if (output_engine_ && wanted_output != 0 && (wanted_output != currentDevice(false) || !output_stream_)) {
    platform::system_log("[tamboril] Hardware output device changed to %u; rebuilding the output chain.",
                         wanted_output);
    rebuildOutputChain();
  }
  updateHardwareLatency();
  if (devices_changed_handler_) devices_changed_handler_();
}

void TamborilAudioIO::handleInputDeviceChange() {
  // A burst of reports leads to one check. The flag is cleared when the task starts, so a change
  // reported after that queues a new one.
  if (input_rebuild_scheduled_) return;
  input_rebuild_scheduled_ = true;
  post([this] {
    input_rebuild_scheduled_ = false;
    if (!output_engine_) return;
    DeviceInfo info;
    // A report is harmless when the open device still has the same channel count and a rate within
    // 0.5 Hz. Opened at 44100 and now at 48000, the difference is 3900 and the chain is rebuilt;
    // still at 44100, only the latency is refreshed. Without an open stream the result is false,
    // so a device that failed earlier is tried again.
    const bool harmless = input_unit_ && observed_input_device_ != 0 && observed_input_device_ == input_device_id_ &&
                          findDevice(observed_input_device_, true, &info) &&
                          std::fabs((info.rate > 0.0 ? info.rate : 48000.0) - input_sample_rate_) <= 0.5 &&
                          info.channels == input_channels_;
    if (harmless) {
      updateHardwareLatency();
    } else {
      platform::system_log("[tamboril] Input configuration changed; rebuilding the input chain.");
      rebuildInputChain();
    }
    if (devices_changed_handler_) devices_changed_handler_();
  });
}

}  // namespace tamboril::audio
