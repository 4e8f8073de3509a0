#pragma once
// DeviceBackend on the PulseAudio client library (PipeWire serves it too).
// One connection for device queries and change events, and one more per
// stream, each with a threaded main loop of its own: the output and the
// input audio threads are the two streams' loop threads. When the query
// connection ends (the server stopped or crashed), listeners hear
// DeviceChange::ServerLost.
//
// Device ids are the server's sink or source index plus 1, so that 0 keeps
// meaning "no device"; sinks and sources are numbered separately. The UID
// is the device name, the display name its description. Monitor sources
// are inputs like any other.

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/device_backend.h"

namespace tamboril::audio {

// A connected context on a threaded main loop of its own.
class PulseConnection {
 public:
  PulseConnection() = default;
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Starts the loop and connects (never spawns a server); false with a
  // message when the server cannot be reached.
  bool connect(const char* client_name, std::string* error);
  bool connected() const;

  // Called on the loop's thread, with the loop locked, when a connection
  // that was ready fails or ends. Set before connect().
  void set_lost_handler(std::function<void()> handler) { lost_handler_ = std::move(handler); }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Waits, with the loop locked, until `op` is no longer running; unrefs it.
  void wait(pa_operation* op) const;

 private:
  static void on_state(pa_context* c, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool was_ready_ = false;  // loop thread, or under the loop lock
  std::function<void()> lost_handler_;
};

// RAII lock of a threaded main loop.
class PulseLock {
 public:
  explicit PulseLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~PulseLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

class PulseBackend : public DeviceBackend {
 public:
  PulseBackend();
  ~PulseBackend() override;

  bool ensure_connected(std::string* error = nullptr) override;

  std::vector<DeviceInfo> list_devices(bool input) override;
  std::string default_device_uid(bool input) override;
  void set_change_listener(ChangeFn listener) override;
  std::unique_ptr<OutputStream> open_output(const DeviceInfo& device, OutputStream::RenderFn render,
                                            std::function<void()> on_change, std::string* error) override;
  std::unique_ptr<InputStream> open_input(const DeviceInfo& device, InputStream::CaptureFn capture,
                                          std::string* error) override;

 private:
  static void on_subscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self);
  void notify(DeviceChange change, std::uint32_t id);
  // The control connection when it is up; it is made by the first query,
  // and again only by ensure_connected() once it has failed or ended.
  PulseConnection* control();

  std::unique_ptr<PulseConnection> control_;
  std::mutex listener_mutex_;
  ChangeFn listener_;
};

}  // namespace tamboril::audio
