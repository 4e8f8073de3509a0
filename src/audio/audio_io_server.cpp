// The audio I/O object and the sound server going away: when the
// connection ends (the server was restarted or crashed), the streams of the
// old server are dropped, and the connection is tried again on the main
// queue, at once and then after delays that double up to a bound. Once the
// server answers, both chains are built again on the preferred devices (or
// the defaults, as at set-up) and output runs again if it ran before. The
// play state, the preferred devices and the processor are left alone, and
// the audio threads are not involved: their streams simply end.
#include <algorithm>

#include "audio/audio_io.h"
#include "platform/log.h"
#include "platform/main_queue.h"

namespace tamboril::audio {

void TamborilAudioIO::handleServerLost() {
  if (!output_engine_ || !configuration_observer_ || reconnecting_) return;
  platform::system_log("[tamboril] Lost the connection to the sound server.");
  // Closing a stream joins its audio thread; no callback runs afterwards.
  output_stream_.reset();
  teardownInputUnit();
  updateHardwareLatency();
  reconnecting_ = true;
  reconnect_delay_ms_ = kFirstReconnectDelayMs;
  retryServerConnection();
}

void TamborilAudioIO::retryServerConnection() {
  if (!reconnecting_ || !configuration_observer_) return;  // stopped meanwhile
  std::string reason;
  if (!backend_->ensure_connected(&reason)) {
    // The first failure is shown (the device lists are empty by now).
    if (noteServerUnreachable(reason) && devices_changed_handler_) devices_changed_handler_();
    scheduleReconnect();
    return;
  }
  reconnecting_ = false;
  server_error_.clear();
  platform::system_log("[tamboril] Connected to the sound server again; binding the devices.");
  // Play was on before the loss, was pressed meanwhile, or set-up found
  // the processor playing.
  const bool play = active_ || output_desired_running_;
  rebuildOutputChain();
  rebuildInputChain();
  if (play && !fileMode()) startInput(nullptr);
  updateHardwareLatency();
  if (devices_changed_handler_) devices_changed_handler_();
}

bool TamborilAudioIO::noteServerUnreachable(const std::string& reason) {
  if (!server_error_.empty()) return false;
  server_error_ = reason.empty() ? std::string("no answer") : reason;
  platform::system_log("[tamboril] The sound server does not answer (%s); trying again.", server_error_.c_str());
  return true;
}

void TamborilAudioIO::scheduleReconnect() {
  const unsigned delay = reconnect_delay_ms_;
  reconnect_delay_ms_ = std::min(delay * 2, kMaxReconnectDelayMs);
  std::weak_ptr<int> weak = alive_;
  queue_->after(delay, [this, weak] {
    if (weak.lock()) retryServerConnection();
  });
}

}  // namespace tamboril::audio
