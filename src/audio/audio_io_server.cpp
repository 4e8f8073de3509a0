// The audio I/O object and the sound server going away: when the
// connection ends (the server was restarted or crashed, or it stopped
// answering), the streams of the old server are dropped, and the connection
// is tried again from the main queue, at once and then after delays that
// double up to a bound. No attempt waits on the main thread, and one that
// the server leaves unanswered ends after a bound of its own. Once the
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
  dropServerStreams();
  reconnecting_ = true;
  reconnect_delay_ms_ = kFirstReconnectDelayMs;
  retryServerConnection();
}

void TamborilAudioIO::dropServerStreams() {
  platform::system_log("[tamboril] Lost the connection to the sound server.");
  // Closing a stream joins its audio thread; no callback runs afterwards.
  output_stream_.reset();
  teardownInputUnit();
  updateHardwareLatency();
}

void TamborilAudioIO::retryServerConnection() {
  if (!reconnecting_ || !configuration_observer_) return;  // stopped meanwhile
  const std::uint64_t attempt = ++connect_attempt_;
  attempt_open_ = true;
  std::weak_ptr<int> weak = alive_;
  platform::MainQueue* queue = queue_;
  // The outcome comes on the client library's thread (or on this one, at
  // once): it is only moved to the main queue there.
  backend_->connect([this, weak, queue, attempt](bool connected, const std::string& reason) {
    queue->post([this, weak, attempt, connected, reason] {
      if (weak.lock()) endConnectAttempt(attempt, connected, reason);
    });
  });
  // A server that takes the connection but never answers.
  queue_->after(kConnectAttemptMs, [this, weak, attempt] {
    if (weak.lock()) endConnectAttempt(attempt, false, kServerTimeoutReason);
  });
}

void TamborilAudioIO::endConnectAttempt(std::uint64_t attempt, bool connected, const std::string& reason) {
  if (attempt != connect_attempt_ || !attempt_open_) return;  // its other outcome came first
  attempt_open_ = false;
  if (!reconnecting_ || !configuration_observer_) return;
  if (!connected) {
    backend_->cancel_connect();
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
