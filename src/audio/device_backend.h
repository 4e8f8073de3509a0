#pragma once
// The narrow interface between the audio I/O object and the sound server:
// device lists and defaults, a pull-model output stream at 48 kHz stereo
// float, a push-model input stream at the device's own rate and channel
// count, and change notifications. PulseBackend serves it on Linux; tests
// use an in-process fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamboril::audio {

// One device in one direction. `id` is never 0 (0 means "no device").
struct DeviceInfo {
  std::uint32_t id = 0;
  std::string uid;   // stable across restarts and reloads
  std::string name;  // for people
  int channels = 0;
  double rate = 0.0;
};

// (latency + safety offset + buffer frames) / (rate / 1000); an unusable
// rate counts as 48 kHz.
double device_latency_ms(std::uint32_t latency_frames, std::uint32_t safety_frames, std::uint32_t buffer_frames,
                         double rate);

class OutputStream {
 public:
  // Output audio thread: fill `frames` frames of both channels (non-interleaved).
  using RenderFn = std::function<void(float* left, float* right, std::uint32_t frames, std::uint64_t uptime_ns)>;
  virtual ~OutputStream() = default;
  virtual bool start(std::string* error) = 0;
  virtual void pause() = 0;
  virtual bool running() const = 0;
  // The latency the server reports for this stream (its buffer included),
  // in frames at 48 kHz, and the size of one request in frames.
  virtual std::uint32_t latency_frames() const = 0;
  virtual std::uint32_t buffer_frames() const = 0;
};

class InputStream {
 public:
  // Input audio thread: `frames` interleaved frames of the device's channels,
  // stamped with the monotonic clock read at the start of the callback.
  using CaptureFn = std::function<void(const float* interleaved, std::uint32_t frames, std::uint64_t uptime_ns)>;
  virtual ~InputStream() = default;
  virtual bool start(std::string* error) = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
  // The latency the server reports for data not yet delivered, in frames
  // at the device rate, and the size of one delivered fragment in frames.
  virtual std::uint32_t latency_frames() const = 0;
  virtual std::uint32_t buffer_frames() const = 0;
};

enum class DeviceChange {
  Hardware,     // the device list or a default device changed
  InputDevice,  // a source changed or went away (`id` names it)
  ServerLost,   // the connection to the sound server ended (`id` is 0)
};

// The longest a call into the sound server may wait for its answer. A
// call that runs out of time ends the connection as a lost server does:
// listeners hear DeviceChange::ServerLost, and the calls after it return at
// once until a new connection is made.
inline constexpr unsigned kServerCallBoundMs = 2000;

// The reason given for an answer that did not come in time.
inline constexpr char kServerTimeoutReason[] = "Timeout";

class DeviceBackend {
 public:
  // Called on any thread; the receiver moves the work to its own queue.
  using ChangeFn = std::function<void(DeviceChange change, std::uint32_t id)>;
  // The end of a connection attempt: whether the server answered, and why not.
  using ConnectFn = std::function<void(bool connected, const std::string& reason)>;
  virtual ~DeviceBackend() = default;

  // Queries never connect by themselves: until a connection is made, and
  // after one has failed or ended, the device lists are empty.

  // Connects to the sound server when not connected, waiting at most
  // `bound_ms`; false with the reason when no server answers
  // (kServerTimeoutReason when the bound passed: the attempt is abandoned).
  virtual bool ensure_connected(std::string* error, unsigned bound_ms) = 0;
  // Begins connecting when not connected and returns at once. `done` is
  // called once with the outcome, on the backend's own thread (on this one
  // before the return when the outcome is known at once; on the thread of
  // a stream call that ran out of time, when giving up the connection ends
  // the attempt), unless cancel_connect() comes first; it runs with the
  // backend's locks held (each backend says which), so it only hands the
  // outcome on, to a queue.
  // An attempt under way is abandoned for the new one.
  virtual void connect(ConnectFn done) = 0;
  // Abandons the attempt under way, if any: once this returns, its `done`
  // is not running and will not be called (an outcome being reported is
  // waited for). A connection that is up stays. Never called from `done`.
  virtual void cancel_connect() = 0;
  // Whether the connection is up; never waits on the server.
  virtual bool connected() = 0;

  virtual std::vector<DeviceInfo> list_devices(bool input) = 0;
  virtual std::string default_device_uid(bool input) = 0;
  virtual void set_change_listener(ChangeFn listener) = 0;

  // Opens a stream on `device` (not started). `on_change` is called on any
  // thread when the stream is moved, suspended or fails. Streams go before
  // the backend that opened them.
  virtual std::unique_ptr<OutputStream> open_output(const DeviceInfo& device, OutputStream::RenderFn render,
                                                    std::function<void()> on_change, std::string* error) = 0;
  virtual std::unique_ptr<InputStream> open_input(const DeviceInfo& device, InputStream::CaptureFn capture,
                                                  std::string* error) = 0;
};

}  // namespace tamboril::audio
