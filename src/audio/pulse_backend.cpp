/*
 * Plays, records and lists devices through PulseAudio, with one control connection for lists and
 * change events and a separate connection, with its own loop thread, for each stream. Blocking
 * calls lock the loop, start an operation and sleep in wait_until() until a callback signals or
 * the deadline passes. A timeout sets a flag shared by the control connection and its streams, so
 * later waits fail at once; connect() makes a new flag for the next attempt. Audio runs on the
 * stream's loop thread, from on_write() to the render function and from on_read() to the capture
 * function.
 */
#include "audio/pulse_backend.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>

#include "audio/monotonic_clock.h"
#include "platform/realtime_scope.h"

namespace tamboril::audio {

namespace {

// Wakes the threads sleeping in pa_threaded_mainloop_wait(). The 0 means that the signalling
// thread does not wait for them to take notice.
void signal_loop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

bool context_ready(pa_context* c) { return c && pa_context_get_state(c) == PA_CONTEXT_READY; }

// Rounds to the nearest frame: 10667 microseconds at 48 kHz is 512.016, so 512.
std::uint32_t frames_from_usec(pa_usec_t usec, double rate) {
  return static_cast<std::uint32_t>(static_cast<double>(usec) * rate / 1e6 + 0.5);
}

// Waits, with the loop locked, until the stream leaves the creating state,
// at most until `deadline`; true when it is ready.
bool wait_stream_ready(const PulseConnection& conn, pa_stream* s, PulseConnection::Clock::time_point deadline) {
  // The result can be ignored because the state is read again: a stream still being created at the
  // deadline is not ready and counts as a failure.
  conn.wait_until([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; }, deadline);
  return pa_stream_get_state(s) == PA_STREAM_READY;
}

// Why a stream could not be made: the client library's reason, or the
// timeout when the connection was given up for its silence.
std::string stream_failure(const PulseConnection& conn) {
  const int code = pa_context_errno(conn.context());
  return code == PA_OK ? kServerTimeoutReason : pa_strerror(code);
}

void success_cb(pa_stream*, int, void* loop) { signal_loop(loop); }

// A stream with the loop of its own connection. Subclasses fill the
// callbacks; this base handles cork/uncork and tear-down. A call that the
// server does not answer in time gives the server up (`on_timeout`).
class PulseStreamBase {
 protected:
  PulseStreamBase(PulseConnection::Gone gone, std::function<void()> on_timeout) : conn_(std::move(gone)) {
    conn_.set_timeout_handler(std::move(on_timeout));
  }
  // Runs before conn_ is destroyed, so the stream is gone before its loop and context are.
  ~PulseStreamBase() { close(); }

  void close() {
    if (stream_ == nullptr) return;
    {
      // The callbacks are withdrawn under the loop lock, so none is running and none can start
      // with this object afterwards. The lock ends with this block, before the connection's
      // destructor stops the loop: stopping a loop while holding its lock would deadlock.
      PulseLock lock(conn_.loop());
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    stream_ = nullptr;
  }

  // Blocks until the server answers or the bound passes; running_ follows the request only after
  // an answer. `error` may be null, as pause() and stop() pass it.
  bool cork(bool corked, std::string* error) {
    if (stream_ == nullptr) {
      if (error) *error = "no stream";
      return false;
    }
    PulseLock lock(conn_.loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      if (error) *error = "the stream is not ready";
      return false;
    }
    pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, success_cb, conn_.loop());
    if (op == nullptr) {
      if (error) *error = pa_strerror(pa_context_errno(conn_.context()));
      return false;
    }
    if (!conn_.wait(op, PulseConnection::call_deadline())) {
      // The stream went with its server: it plays no more either way.
      running_ = false;
      if (error) *error = kServerTimeoutReason;
      return false;
    }
    running_ = !corked;
    return true;
  }

  // Asks the server for fresh timing first: the streams take no automatic
  // timing updates (the client library would request them from inside the
  // audio callbacks, allocating there).
  std::uint32_t reported_latency(double rate) const {
    // Zero stands for an unknown latency here: no stream, one that is not ready, no answer in time
    // or a negative value.
    if (stream_ == nullptr) return 0;
    PulseLock lock(conn_.loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
    if (!conn_.wait(pa_stream_update_timing_info(stream_, success_cb, conn_.loop()), PulseConnection::call_deadline()))
      return 0;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &usec, &negative) != 0 || negative) return 0;
    return frames_from_usec(usec, rate);
  }

  PulseConnection conn_;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
};

class PulseOutputStream final : public OutputStream, PulseStreamBase {
 public:
  // Also the size of the two scratch arrays, so no render call may ask for more frames.
  static constexpr std::uint32_t kQuantum = 512;

  PulseOutputStream(PulseConnection::Gone gone, std::function<void()> on_timeout, RenderFn render,
                    std::function<void()> on_change)
      : PulseStreamBase(std::move(gone), std::move(on_timeout)),
        render_(std::move(render)),
        on_change_(std::move(on_change)) {}
  // Closes here although the base does so too: on_write() uses render_ and the scratch arrays,
  // which are destroyed before the base destructor runs.
  ~PulseOutputStream() override { close(); }

  bool open(const DeviceInfo& device, std::string* error) {
    // One deadline covers both connecting and creating the stream, so open() does not wait twice
    // the bound.
    const auto deadline = PulseConnection::call_deadline();
    if (!conn_.connect("Tamboril output", error, deadline)) return false;
    PulseLock lock(conn_.loop());
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream_ = pa_stream_new(conn_.context(), "Tamboril playback", &format, &map);
    if (stream_ == nullptr) {
      if (error) *error = pa_strerror(pa_context_errno(conn_.context()));
      return false;
    }
    // Set before the stream connects, so that wait_stream_ready() is woken by the first state
    // changes.
    pa_stream_set_state_callback(stream_, &PulseOutputStream::on_state, this);
    pa_stream_set_write_callback(stream_, &PulseOutputStream::on_write, this);
    pa_stream_set_moved_callback(stream_, &PulseOutputStream::on_moved, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // A frame is 8 bytes, two 4-byte floats. The target is 8192 bytes, or 1024 frames (about 21
    // ms), requested in steps of at least 512 frames. The fields set to -1 leave the choice to the
    // server.
    attr.tlength = 2 * kQuantum * 8;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = kQuantum * 8;
    attr.fragsize = static_cast<uint32_t>(-1);
    // The stream starts corked and waits for start() to release it.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream_, device.uid.c_str(), &attr, flags, nullptr, nullptr) != 0 ||
        !wait_stream_ready(conn_, stream_, deadline)) {
      // A stream that failed stays in stream_; close() disconnects and frees it when the object is
      // destroyed.
      if (error) *error = stream_failure(conn_);
      return false;
    }
    // The server may grant another size than was asked for, and buffer_frames() reports the
    // granted one.
    if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_)) minreq_frames_ = got->minreq / 8;
    // From here on a failure is reported through on_change_; until now it is open() that returns
    // it. Atomic because on_state() clears it on the loop's thread.
    ready_ = true;
    return true;
  }

  bool start(std::string* error) override { return cork(false, error); }
  void pause() override { cork(true, nullptr); }
  bool running() const override { return running_ && ready_.load(); }
  std::uint32_t latency_frames() const override { return reported_latency(48000.0); }
  std::uint32_t buffer_frames() const override { return minreq_frames_; }

 private:
  // The output audio thread, like the two below. The real-time marks cover
  // our own code, not the client library's calls around it (its stream
  // writes may allocate a queue entry now and then).
  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseOutputStream*>(self);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      // The exchange makes the report happen once, even if the stream passes through both end
      // states.
      if (me->ready_.exchange(false) && me->on_change_) me->on_change_();
    }
    signal_loop(me->conn_.loop());
  }

  static void on_moved(pa_stream*, void* self) {
    auto* me = static_cast<PulseOutputStream*>(self);
    if (me->on_change_) me->on_change_();
  }

  // Output audio thread: fills the server's request in quanta of at most
  // kQuantum frames, rendered non-interleaved into scratch and interleaved
  // into the server's buffer.
  static void on_write(pa_stream* s, size_t nbytes, void* self) {
    auto* me = static_cast<PulseOutputStream*>(self);
    // Read once, and later times are computed from frame counts, so the time spent rendering does
    // not shift the stamps.
    const std::uint64_t t0 = calibration::monotonic_now_ns();
    std::uint64_t frames_before = 0;
    size_t left_bytes = nbytes;
    while (left_bytes >= 8) {
      void* data = nullptr;
      // In and out: the server may offer less than asked, which the outer loop makes up for, or
      // more, which the min() below cuts to the request.
      size_t size = left_bytes;
      if (pa_stream_begin_write(s, &data, &size) != 0 || data == nullptr || size < 8) break;
      const auto frames = static_cast<std::uint32_t>(std::min(size, left_bytes) / 8);
      auto* out = static_cast<float*>(data);
      {
        // Our part only: the write below belongs to the client library.
        platform::RealtimeScope audio_callback;
        for (std::uint32_t done = 0; done < frames;) {
          const std::uint32_t n = std::min(frames - done, kQuantum);
          // For a request of 1024 frames the second quantum is stamped 512 / 48000 s later, t0 +
          // 10666666 ns.
          const std::uint64_t t = t0 + (frames_before + done) * 1000000000ULL / 48000ULL;
          me->render_(me->left_.data(), me->right_.data(), n, t);
          float* dst = out + static_cast<size_t>(done) * 2;
          for (std::uint32_t i = 0; i < n; ++i) {
            dst[2 * i] = me->left_[i];
            dst[2 * i + 1] = me->right_[i];
          }
          done += n;
        }
      }
      // The buffer came from pa_stream_begin_write(), so it is handed back without a free
      // callback.
      pa_stream_write(s, data, static_cast<size_t>(frames) * 8, nullptr, 0, PA_SEEK_RELATIVE);
      frames_before += frames;
      left_bytes -= static_cast<size_t>(frames) * 8;
    }
  }

  RenderFn render_;
  std::function<void()> on_change_;
  std::array<float, kQuantum> left_{};
  std::array<float, kQuantum> right_{};
  std::uint32_t minreq_frames_ = 0;
  std::atomic<bool> ready_{false};
};

class PulseInputStream final : public InputStream, PulseStreamBase {
 public:
  static constexpr std::uint32_t kFragmentFrames = 512;

  PulseInputStream(PulseConnection::Gone gone, std::function<void()> on_timeout, CaptureFn capture)
      : PulseStreamBase(std::move(gone), std::move(on_timeout)), capture_(std::move(capture)) {}
  // Closes before capture_ is destroyed, since on_read() calls it from the loop's thread.
  ~PulseInputStream() override { close(); }

  bool open(const DeviceInfo& device, std::string* error) {
    // The channel bound keeps the count within the 8-bit field of the sample format; the negated
    // comparison also turns away a rate that is not a number.
    if (device.channels <= 0 || device.channels > static_cast<int>(PA_CHANNELS_MAX) || !(device.rate > 0.0)) {
      if (error) *error = "unusable device format";
      return false;
    }
    const auto deadline = PulseConnection::call_deadline();
    if (!conn_.connect("Tamboril capture", error, deadline)) return false;
    PulseLock lock(conn_.loop());
    channels_ = static_cast<std::uint32_t>(device.channels);
    rate_ = device.rate;
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(device.rate),
                                static_cast<uint8_t>(device.channels)};
    stream_ = pa_stream_new(conn_.context(), "Tamboril capture", &format, nullptr);
    if (stream_ == nullptr) {
      if (error) *error = pa_strerror(pa_context_errno(conn_.context()));
      return false;
    }
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // In bytes, at 4 per sample: 4096 for a stereo device. The granted size is read back below and
    // turned into frames again.
    attr.fragsize = kFragmentFrames * 4 * channels_;
    // The device's own channels, in its own order: no remapping by the server.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_NO_REMAP_CHANNELS);
    if (pa_stream_connect_record(stream_, device.uid.c_str(), &attr, flags) != 0 ||
        !wait_stream_ready(conn_, stream_, deadline)) {
      if (error) *error = stream_failure(conn_);
      return false;
    }
    if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_))
      fragment_frames_ = got->fragsize / (4 * channels_);
    return true;
  }

  bool start(std::string* error) override { return cork(false, error); }
  void stop() override { cork(true, nullptr); }
  bool running() const override { return running_; }
  std::uint32_t latency_frames() const override { return reported_latency(rate_); }
  std::uint32_t buffer_frames() const override { return fragment_frames_; }

 private:
  static void on_state(pa_stream*, void* self) { signal_loop(static_cast<PulseInputStream*>(self)->conn_.loop()); }

  // Input audio thread: hands every fragment on whole (holes are skipped),
  // each stamped by the callback's start plus the frames before it.
  static void on_read(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<PulseInputStream*>(self);
    const std::uint64_t t0 = calibration::monotonic_now_ns();
    const size_t frame_bytes = 4 * static_cast<size_t>(me->channels_);
    std::uint64_t frames_before = 0;
    // More than one fragment may be waiting, so the callback empties the queue.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t nbytes = 0;
      // No bytes means that nothing is queued. Bytes with a null pointer are a hole in the
      // recording, which still has to be counted and dropped.
      if (pa_stream_peek(s, &data, &nbytes) != 0 || nbytes == 0) break;
      const auto frames = static_cast<std::uint32_t>(nbytes / frame_bytes);
      if (data != nullptr && frames > 0) {
        // A hole moves the stamps on: after 512 frames of sound and a hole of 512 at 48 kHz, the
        // next fragment is stamped t0 + 21333333 ns.
        const std::uint64_t t = t0 + static_cast<std::uint64_t>(static_cast<double>(frames_before) * 1e9 / me->rate_);
        me->capture_(static_cast<const float*>(data), frames, t);
      }
      frames_before += frames;
      // Ends the life of `data`, so the capture function must be done with it by now. Without the
      // drop the next peek would return the same fragment again.
      pa_stream_drop(s);
    }
  }

  CaptureFn capture_;
  std::uint32_t channels_ = 0;
  double rate_ = 48000.0;
  std::uint32_t fragment_frames_ = 0;
};

}  // namespace

// --- PulseConnection ---

namespace {

// The alarm of one bounded wait: its firing ends the wait, whatever the
// clocks say (the client library's timer may fire a little before the
// deadline as this thread's clock sees it).
struct WaitAlarm {
  pa_threaded_mainloop* loop;
  bool fired = false;  // under the loop lock
};

void alarm_fired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* alarm) {
  auto* a = static_cast<WaitAlarm*>(alarm);
  a->fired = true;
  signal_loop(a->loop);
}

// True once the context is ready, has failed or was terminated; the states in between mean that
// the attempt goes on.
bool attempt_over(pa_context* c) {
  const pa_context_state_t st = pa_context_get_state(c);
  return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
}

}  // namespace

// A connection given no shared flag makes its own, so gone_ can be read without a null test.
PulseConnection::PulseConnection(Gone gone)
    : gone_(gone ? std::move(gone) : std::make_shared<std::atomic<bool>>(false)) {}

PulseConnection::~PulseConnection() {
  if (loop_ == nullptr) return;
  // Stopping joins the loop's thread, so the context can be taken down without the lock. It must
  // not run on that thread or with the loop locked. The state callback is removed first, or the
  // disconnect would call on_state() on an object being destroyed.
  pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_free(loop_);
}

PulseConnection::Clock::time_point PulseConnection::call_deadline() {
  return Clock::now() + std::chrono::milliseconds(kServerCallBoundMs);
}

// Starts an attempt without waiting for it: true means under way, not connected. The loop is kept
// for later attempts, while the context is replaced, as a PulseAudio context cannot connect again
// after it has ended.
bool PulseConnection::begin(const char* client_name, std::string* error) {
  if (loop_ == nullptr) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr || pa_threaded_mainloop_start(loop_) != 0) {
      if (error) *error = "cannot start the sound server connection";
      return false;
    }
  }
  PulseLock lock(loop_);
  if (context_) {
    // Without its callback, the old context's end is not mistaken for the loss of the new one.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name);
  if (context_ == nullptr) {
    if (error) *error = "cannot create a sound server context";
    return false;
  }
  // Cleared before the callback is installed, since the state can already change inside
  // pa_context_connect().
  was_ready_ = false;
  attempt_ended_ = false;
  pa_context_set_state_callback(context_, &PulseConnection::on_state, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) != 0) {
    if (error) *error = pa_strerror(pa_context_errno(context_));
    return false;
  }
  return true;
}

// The blocking form of begin(). It must not be called from the loop's own thread, which has to run
// for the state to change.
bool PulseConnection::connect(const char* client_name, std::string* error, Clock::time_point deadline) {
  if (connected()) return true;
  if (!begin(client_name, error)) return false;
  PulseLock lock(loop_);
  if (!wait_until([this] { return attempt_over(context_); }, deadline)) {
    if (error) *error = kServerTimeoutReason;
    return false;
  }
  if (context_ready(context_)) return true;
  if (error) *error = pa_strerror(pa_context_errno(context_));
  return false;
}

// Sorts a state change into one of two events. The end of a context that had been ready is a loss
// and sets the shared flag; the end of one that never was is a failed attempt. The two booleans
// make each report happen once per attempt.
void PulseConnection::on_state(pa_context* c, void* self) {
  auto* me = static_cast<PulseConnection*>(self);
  const pa_context_state_t st = pa_context_get_state(c);
  if (st == PA_CONTEXT_READY) {
    me->was_ready_ = true;
    if (!me->attempt_ended_) {
      me->attempt_ended_ = true;
      if (me->attempt_handler_) me->attempt_handler_(true, {});
    }
  } else if (!PA_CONTEXT_IS_GOOD(st)) {
    if (me->was_ready_) {
      me->was_ready_ = false;
      me->gone_->store(true);
      if (me->lost_handler_) me->lost_handler_();
    } else if (!me->attempt_ended_) {
      me->attempt_ended_ = true;
      const int code = pa_context_errno(c);
      // An ended context without an error code was disconnected from this side by give_up(), so
      // the timeout is given as the reason.
      if (me->attempt_handler_) me->attempt_handler_(false, code == PA_OK ? kServerTimeoutReason : pa_strerror(code));
    }
  }
  signal_loop(me->loop_);
}

bool PulseConnection::connected() const {
  if (loop_ == nullptr || context_ == nullptr || gone_->load()) return false;
  PulseLock lock(loop_);
  return context_ready(context_);
}

// The caller holds the loop lock once and is not on the loop's thread; the wait releases the lock
// while it sleeps. A condition that already holds succeeds even on a connection given up.
bool PulseConnection::wait_until(const std::function<bool()>& done, Clock::time_point deadline) const {
  if (done()) return true;
  if (gone_->load()) return false;
  // The loop's thread wakes this one at the deadline, should nothing else;
  // the alarm's firing alone ends the wait, so no wait outlives it.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  // Lives on this stack frame, so the timer pointing to it has to be freed before the function
  // returns.
  WaitAlarm alarm{loop_};
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(std::max<long long>(left, 0)), &alarm_fired, &alarm);
  bool ok = false;
  // Without the alarm nothing need wake this thread: it gives up at once.
  while (!(ok = done()) && timer != nullptr && !alarm.fired && !gone_->load() && Clock::now() < deadline)
    pa_threaded_mainloop_wait(loop_);
  if (timer != nullptr) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->time_free(timer);
  }
  // Only a wait that finds the silence itself gives the server up; one ended by the shared flag
  // just returns false. The timeout handler runs with this loop still locked.
  if (!ok && !gone_->load()) {
    give_up();
    if (timeout_handler_) timeout_handler_();
  }
  return ok;
}

// Takes over the caller's reference to `op`. A null operation, one that could not be started,
// counts as a failure, so callers can pass the result of a request directly. A context that ends
// also ends the wait.
bool PulseConnection::wait(pa_operation* op, Clock::time_point deadline) const {
  if (op == nullptr) return false;
  const bool done = wait_until(
      [this, op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !context_ready(context_); }, deadline);
  // Its callback must not run later, on data of a caller that has returned.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done && context_ready(context_);
}

void PulseConnection::give_up() const {
  gone_->store(true);
  // Ends the context as a failure does: its state callback runs now, and
  // with it the lost handler when the connection was ready.
  if (context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_context_disconnect(context_);
}

// --- PulseBackend ---

namespace {

// Sits on the stack of list_devices(); wait() cancels an unfinished operation, so no callback uses
// it after that function returns.
struct ListQuery {
  pa_threaded_mainloop* loop;
  std::vector<DeviceInfo>* out;
};

// One listing callback for sinks and sources: both records carry the
// fields a device entry needs under the same names.
template <typename Info>
void device_info_cb(pa_context*, const Info* info, int eol, void* userdata) {
  auto* q = static_cast<ListQuery*>(userdata);
  // The callback comes once for each device and a last time with eol set, negative on an error;
  // that last call wakes the waiting thread.
  if (eol != 0 || info == nullptr) {
    signal_loop(q->loop);
    return;
  }
  if (info->name == nullptr) return;
  // Ids are the server's index plus one, which leaves 0 free for changes tied to no single device.
  // A device without a description shows its name.
  q->out->push_back(DeviceInfo{info->index + 1, info->name, info->description ? info->description : info->name,
                               info->sample_spec.channels, static_cast<double>(info->sample_spec.rate)});
}

struct ServerQuery {
  pa_threaded_mainloop* loop;
  bool input;
  std::string* out;
};

void server_info_cb(pa_context*, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<ServerQuery*>(userdata);
  if (info != nullptr) {
    const char* name = q->input ? info->default_source_name : info->default_sink_name;
    if (name) *q->out = name;
  }
  signal_loop(q->loop);
}

constexpr auto kSubscriptionMask = static_cast<pa_subscription_mask_t>(
    PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);

}  // namespace

// The flag starts clear, so a stream can be opened before the control connection exists.
PulseBackend::PulseBackend() : gone_(std::make_shared<std::atomic<bool>>(false)) {}

PulseBackend::~PulseBackend() { drop_control(); }

bool PulseBackend::ensure_connected(std::string* error, unsigned bound_ms) {
  if (connected()) return true;
  struct Outcome {
    std::mutex mutex;
    std::condition_variable known;
    bool ended = false;
    bool connected = false;
    std::string reason;
  };
  // Shared with the callback, so that the outcome outlives whichever of the two finishes last.
  auto outcome = std::make_shared<Outcome>();
  connect([outcome](bool connected, const std::string& reason) {
    std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->ended = true;
    outcome->connected = connected;
    outcome->reason = reason;
    outcome->known.notify_all();
  });
  // Locked only after connect() returns, because connect() may report on this same thread. An
  // outcome already reported is seen by the predicate before any sleep.
  std::unique_lock<std::mutex> lock(outcome->mutex);
  if (!outcome->known.wait_for(lock, std::chrono::milliseconds(bound_ms), [&] { return outcome->ended; })) {
    // Released first: cancel_connect() waits for a report in progress, and that report may itself
    // be waiting for this mutex.
    lock.unlock();
    cancel_connect();
    if (error) *error = kServerTimeoutReason;
    return false;
  }
  if (!outcome->connected && error) *error = outcome->reason;
  return outcome->connected;
}

// Returns without waiting; `done` is called once with the outcome, here or on the loop's thread,
// unless the attempt is dropped first.
void PulseBackend::connect(ConnectFn done) {
  if (connected()) {
    done(true, {});
    return;
  }
  drop_control();  // a connection that failed or ended, or an attempt
  // A new flag instead of a cleared one: streams of the lost server keep the old flag and stay
  // given up.
  gone_ = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(attempt_mutex_);
    // Stored before begin(), as the outcome may arrive on the loop's thread before begin()
    // returns.
    attempt_done_ = std::move(done);
  }
  control_ = std::make_unique<PulseConnection>(gone_);
  PulseConnection* c = control_.get();
  c->set_lost_handler([this] { notify(DeviceChange::ServerLost, 0); });
  // Ready: the change events are subscribed to before the attempt counts
  // as a success.
  c->set_attempt_handler([this, c](bool ready, const std::string& reason) {
    if (!ready) {
      finish_attempt(false, reason);
      return;
    }
    pa_context_set_subscribe_callback(c->context(), &PulseBackend::on_subscription, this);
    pa_operation* op = pa_context_subscribe(c->context(), kSubscriptionMask, &PulseBackend::on_subscribed, this);
    if (op == nullptr) {
      finish_attempt(false, pa_strerror(pa_context_errno(c->context())));
      return;
    }
    // Not waited for: this handler runs on the loop's thread, which must return for the reply to
    // arrive. on_subscribed() carries the attempt on.
    pa_operation_unref(op);
  });
  std::string error;
  // If a state change has already reported the failure, the callback is used up and this call does
  // nothing.
  if (!c->begin("Tamboril devices", &error)) finish_attempt(false, error);
}

void PulseBackend::on_subscribed(pa_context* c, int success, void* self) {
  auto* me = static_cast<PulseBackend*>(self);
  if (success == 0) {
    me->finish_attempt(false, pa_strerror(pa_context_errno(c)));
    return;
  }
  // Set before the outcome is reported, so that a caller woken by it finds connected() true.
  me->subscribed_.store(true);
  me->finish_attempt(true, {});
}

void PulseBackend::finish_attempt(bool connected, const std::string& reason) {
  // Held while `done` runs, so that cancel_connect() can wait for it.
  std::lock_guard<std::mutex> reporting(report_mutex_);
  ConnectFn done;
  {
    std::lock_guard<std::mutex> lock(attempt_mutex_);
    // Taking the callback out under the lock makes the first outcome the one reported. `done` runs
    // without attempt_mutex_ but with report_mutex_ held, so it must not call cancel_connect().
    done = std::move(attempt_done_);
    attempt_done_ = nullptr;
  }
  if (done) done(connected, reason);
}

void PulseBackend::cancel_connect() {
  bool under_way = false;
  {
    // Waits for an outcome being reported; once the callback is withdrawn
    // here, no later outcome finds it.
    std::lock_guard<std::mutex> reporting(report_mutex_);
    std::lock_guard<std::mutex> lock(attempt_mutex_);
    under_way = static_cast<bool>(attempt_done_);
    attempt_done_ = nullptr;
  }
  // Called after both locks are released: it joins the loop's thread, which may be waiting for
  // report_mutex_ in finish_attempt(). A connection already established is left alone.
  if (under_way) drop_control();
}

void PulseBackend::drop_control() {
  {
    std::lock_guard<std::mutex> lock(attempt_mutex_);
    attempt_done_ = nullptr;
  }
  if (control_) {
    if (control_->loop() && control_->context()) {
      // The lock must end before the reset below, which stops the loop.
      PulseLock lock(control_->loop());
      pa_context_set_subscribe_callback(control_->context(), nullptr, nullptr);
    }
    control_.reset();  // its loop's thread ends here: no callback runs after this
  }
  // Only now: a subscription reply of the old connection could have set it
  // until its loop's thread was gone.
  subscribed_.store(false);
}

// Called from a stream's timeout, with that stream's loop locked. The lock order is therefore
// stream first, control second; code holding the control loop's lock must not take a stream's.
void PulseBackend::give_up_control() {
  if (!control_ || !control_->loop()) return;
  PulseLock lock(control_->loop());
  control_->give_up();
}

// Ready alone is not enough: until the subscription is confirmed, changes to the devices could be
// missed.
bool PulseBackend::connected() { return subscribed_.load() && control_ && control_->connected(); }

PulseConnection* PulseBackend::control() { return connected() ? control_.get() : nullptr; }

bool PulseBackend::server_usable(std::string* error) const {
  if (!gone_->load()) return true;
  if (error) *error = "no connection to the sound server";
  return false;
}

// An empty list may mean no devices, no connection or no full answer in time.
std::vector<DeviceInfo> PulseBackend::list_devices(bool input) {
  std::vector<DeviceInfo> devices;
  PulseConnection* c = control();
  if (c == nullptr) return devices;
  PulseLock lock(c->loop());
  ListQuery q{c->loop(), &devices};
  pa_operation* op = input ? pa_context_get_source_info_list(c->context(), device_info_cb<pa_source_info>, &q)
                           : pa_context_get_sink_info_list(c->context(), device_info_cb<pa_sink_info>, &q);
  if (!c->wait(op, PulseConnection::call_deadline())) devices.clear();  // a list cut short is no list
  return devices;
}

std::string PulseBackend::default_device_uid(bool input) {
  std::string uid;
  PulseConnection* c = control();
  if (c == nullptr) return uid;
  PulseLock lock(c->loop());
  ServerQuery q{c->loop(), input, &uid};
  // An empty name covers both a failed query and a server without a default device.
  if (!c->wait(pa_context_get_server_info(c->context(), server_info_cb, &q), PulseConnection::call_deadline()))
    uid.clear();
  return uid;
}

void PulseBackend::set_change_listener(ChangeFn listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listener_ = std::move(listener);
}

void PulseBackend::notify(DeviceChange change, std::uint32_t id) {
  ChangeFn listener;
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    // Called from a copy, without the lock, so a listener may replace itself. One call of the old
    // listener can still be running after set_change_listener() returns.
    listener = listener_;
  }
  if (listener) listener(change, id);
}

void PulseBackend::on_subscription(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
  auto* me = static_cast<PulseBackend*>(self);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      // A sink's own "change" comes with every stream start; only the list matters.
      if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) me->notify(DeviceChange::Hardware, index + 1);
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      // A new source reports Hardware, a changed one InputDevice, and a removed one both,
      // InputDevice first. Source index 4 is reported as id 5.
      if (kind != PA_SUBSCRIPTION_EVENT_NEW) me->notify(DeviceChange::InputDevice, index + 1);
      if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) me->notify(DeviceChange::Hardware, index + 1);
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
      me->notify(DeviceChange::Hardware, 0);
      break;
    default:
      break;
  }
}

std::unique_ptr<OutputStream> PulseBackend::open_output(const DeviceInfo& device, OutputStream::RenderFn render,
                                                        std::function<void()> on_change, std::string* error) {
  if (!server_usable(error)) return nullptr;
  // The timeout handler captures this backend, which must outlive the stream. If open() fails, the
  // stream's destructor takes down whatever had been set up.
  auto stream = std::make_unique<PulseOutputStream>(
      gone_, [this] { give_up_control(); }, std::move(render), std::move(on_change));
  if (!stream->open(device, error)) return nullptr;
  return stream;
}

std::unique_ptr<InputStream> PulseBackend::open_input(const DeviceInfo& device, InputStream::CaptureFn capture,
                                                      std::string* error) {
  if (!server_usable(error)) return nullptr;
  // The same lifetime rule holds as for an output. A recording stream takes no change callback;
  // changes to its device reach the listener through the control connection's source events.
  auto stream = std::make_unique<PulseInputStream>(
      gone_, [this] { give_up_control(); }, std::move(capture));
  if (!stream->open(device, error)) return nullptr;
  return stream;
}

}  // namespace tamboril::audio
