#pragma once
// DeviceBackend on the PulseAudio client library (PipeWire serves it too).
// One connection for device queries and change events, and one more per
// stream, each with a threaded main loop of its own: the output and the
// input audio threads are the two streams' loop threads. When the query
// connection ends (the server stopped or crashed), or a call finds the
// server too slow to answer, listeners hear DeviceChange::ServerLost. The
// query connection is made without waiting (connect) or with a bounded wait
// (ensure_connected); every other wait on the server is bounded too.
//
// Device ids are the server's sink or source index plus 1, so that 0 keeps
// meaning "no device"; sinks and sources are numbered separately. The UID
// is the device name, the display name its description. Monitor sources
// are inputs like any other.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/device_backend.h"

namespace tamboril::audio {

// A context on a threaded main loop of its own. Every wait on the server
// has a deadline: a wait that runs out of time gives the connection up as
// if the server had gone. The connections to one server share a flag that
// says it is gone, so that once one of them finds it gone or too slow,
// waits on all of them end at once.
class PulseConnection {
 public:
  using Clock = std::chrono::steady_clock;
  using Gone = std::shared_ptr<std::atomic<bool>>;

  // `gone`: the flag shared with the other connections to the server (a
  // flag of its own when null).
  explicit PulseConnection(Gone gone = nullptr);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // A deadline kServerCallBoundMs from now.
  static Clock::time_point call_deadline();

  // Starts the loop and begins connecting (never spawns a server); returns
  // at once. The attempt handler hears how it ends.
  bool begin(const char* client_name, std::string* error);
  // begin() and a wait until the context is ready, at most until `deadline`;
  // false with a message when the server cannot be reached in time.
  bool connect(const char* client_name, std::string* error, Clock::time_point deadline);
  bool connected() const;

  // Called on the loop's thread, with the loop locked, when the attempt
  // begun ends: ready, or failed with the client library's reason. Set
  // before begin().
  void set_attempt_handler(std::function<void(bool ready, const std::string& reason)> handler) {
    attempt_handler_ = std::move(handler);
  }
  // Called with the loop locked (on the loop's thread, or on the thread
  // that gives the connection up) when a connection that was ready fails
  // or ends. Set before begin().
  void set_lost_handler(std::function<void()> handler) { lost_handler_ = std::move(handler); }
  // Called with the loop locked, after the connection was given up, when a
  // wait on it ran out of time. Set before begin().
  void set_timeout_handler(std::function<void()> handler) { timeout_handler_ = std::move(handler); }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Waits, with the loop locked, until `done()` holds; false when the server
  // is known to be gone, or at `deadline` (the connection is then given up
  // and the timeout handler runs).
  bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) const;
  // Waits likewise until `op` is no longer running (cancelling it when it
  // is), and unrefs it; false for a null `op`.
  bool wait(pa_operation* op, Clock::time_point deadline) const;
  // With the loop locked: ends the connection as a lost server ends it (the
  // shared flag is raised, and the lost handler runs when it was ready).
  void give_up() const;

 private:
  static void on_state(pa_context* c, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  Gone gone_;
  bool was_ready_ = false;      // loop thread, or under the loop lock
  bool attempt_ended_ = false;  // likewise
  std::function<void(bool, const std::string&)> attempt_handler_;
  std::function<void()> lost_handler_;
  std::function<void()> timeout_handler_;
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
  // How long ensure_connected() waits when told nothing else.
  static constexpr unsigned kConnectWaitMs = 1000;

  PulseBackend();
  ~PulseBackend() override;

  bool ensure_connected(std::string* error = nullptr, unsigned bound_ms = kConnectWaitMs) override;
  // `done` runs with the report lock held (see below), on one of three
  // threads:
  // - the query connection's loop thread, with that loop locked;
  // - the calling thread before connect() returns, when the outcome is
  //   known at once;
  // - the thread of a stream call (opening, cork, timing) that ran out of
  //   time: it gives up the query connection, whose disconnect reports the
  //   attempt under way as failed then and there, with the stream's loop
  //   and the query connection's loop both locked.
  // It must only hand the outcome on: no call into this backend, no wait on
  // the server or on a thread that may be calling cancel_connect().
  void connect(ConnectFn done) override;
  // Waits for an outcome being reported meanwhile, so `done` has returned
  // and will not be called once this returns.
  void cancel_connect() override;
  bool connected() override;

  std::vector<DeviceInfo> list_devices(bool input) override;
  std::string default_device_uid(bool input) override;
  void set_change_listener(ChangeFn listener) override;
  std::unique_ptr<OutputStream> open_output(const DeviceInfo& device, OutputStream::RenderFn render,
                                            std::function<void()> on_change, std::string* error) override;
  std::unique_ptr<InputStream> open_input(const DeviceInfo& device, InputStream::CaptureFn capture,
                                          std::string* error) override;

 private:
  static void on_subscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self);
  static void on_subscribed(pa_context* c, int success, void* self);
  void notify(DeviceChange change, std::uint32_t id);
  // Loop thread: the attempt's outcome goes to the one waiting for it.
  void finish_attempt(bool connected, const std::string& reason);
  // The control connection and any attempt go (the loop's thread is joined).
  void drop_control();
  // A stream's call ran out of time: the control connection is given up
  // too, which reports the server lost.
  void give_up_control();
  // The control connection when it is up, else null.
  PulseConnection* control();
  // Fails at once, with the reason, when the server was found gone.
  bool server_usable(std::string* error) const;

  std::unique_ptr<PulseConnection> control_;  // main thread
  // Shared with the connections of the streams opened on this server; a
  // new flag comes with each new control connection.
  PulseConnection::Gone gone_;
  std::atomic<bool> subscribed_{false};
  // Held while an attempt's outcome is reported. Order: the control loop's
  // lock, then report_mutex_, then attempt_mutex_; neither mutex is held
  // while the control loop is locked or its thread joined.
  std::mutex report_mutex_;
  std::mutex attempt_mutex_;
  ConnectFn attempt_done_;  // under attempt_mutex_
  std::mutex listener_mutex_;
  ChangeFn listener_;
};

}  // namespace tamboril::audio
