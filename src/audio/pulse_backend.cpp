#include "audio/pulse_backend.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "audio/monotonic_clock.h"
#include "platform/realtime_scope.h"

namespace tamboril::audio {

namespace {

void signal_loop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

bool context_ready(pa_context* c) { return c && pa_context_get_state(c) == PA_CONTEXT_READY; }

std::uint32_t frames_from_usec(pa_usec_t usec, double rate) {
  return static_cast<std::uint32_t>(static_cast<double>(usec) * rate / 1e6 + 0.5);
}

// Waits, with the loop locked, until the stream leaves the creating state.
bool wait_stream_ready(pa_threaded_mainloop* loop, pa_stream* s) {
  for (;;) {
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(st)) return false;
    pa_threaded_mainloop_wait(loop);
  }
}

void success_cb(pa_stream*, int, void* loop) { signal_loop(loop); }

// A stream with the loop of its own connection. Subclasses fill the
// callbacks; this base handles cork/uncork and tear-down.
class PulseStreamBase {
 protected:
  ~PulseStreamBase() { close(); }

  void close() {
    if (stream_ == nullptr) return;
    {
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
    conn_.wait(op);
    running_ = !corked;
    return true;
  }

  // Asks the server for fresh timing first: the streams take no automatic
  // timing updates (the client library would request them from inside the
  // audio callbacks, allocating there).
  std::uint32_t reported_latency(double rate) const {
    if (stream_ == nullptr) return 0;
    PulseLock lock(conn_.loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
    conn_.wait(pa_stream_update_timing_info(stream_, success_cb, conn_.loop()));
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
  static constexpr std::uint32_t kQuantum = 512;

  PulseOutputStream(RenderFn render, std::function<void()> on_change)
      : render_(std::move(render)), on_change_(std::move(on_change)) {}
  ~PulseOutputStream() override { close(); }

  bool open(const DeviceInfo& device, std::string* error) {
    if (!conn_.connect("Tamboril output", error)) return false;
    PulseLock lock(conn_.loop());
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream_ = pa_stream_new(conn_.context(), "Tamboril playback", &format, &map);
    if (stream_ == nullptr) {
      if (error) *error = pa_strerror(pa_context_errno(conn_.context()));
      return false;
    }
    pa_stream_set_state_callback(stream_, &PulseOutputStream::on_state, this);
    pa_stream_set_write_callback(stream_, &PulseOutputStream::on_write, this);
    pa_stream_set_moved_callback(stream_, &PulseOutputStream::on_moved, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = 2 * kQuantum * 8;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = kQuantum * 8;
    attr.fragsize = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream_, device.uid.c_str(), &attr, flags, nullptr, nullptr) != 0 ||
        !wait_stream_ready(conn_.loop(), stream_)) {
      if (error) *error = pa_strerror(pa_context_errno(conn_.context()));
      return false;
    }
    if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_)) minreq_frames_ = got->minreq / 8;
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
    const std::uint64_t t0 = calibration::monotonic_now_ns();
    std::uint64_t frames_before = 0;
    size_t left_bytes = nbytes;
    while (left_bytes >= 8) {
      void* data = nullptr;
      size_t size = left_bytes;
      if (pa_stream_begin_write(s, &data, &size) != 0 || data == nullptr || size < 8) break;
      const auto frames = static_cast<std::uint32_t>(std::min(size, left_bytes) / 8);
      auto* out = static_cast<float*>(data);
      {
        // Our part only: the write below belongs to the client library.
        platform::RealtimeScope audio_callback;
        for (std::uint32_t done = 0; done < frames;) {
          const std::uint32_t n = std::min(frames - done, kQuantum);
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

  explicit PulseInputStream(CaptureFn capture) : capture_(std::move(capture)) {}
  ~PulseInputStream() override { close(); }

  bool open(const DeviceInfo& device, std::string* error) {
    if (device.channels <= 0 || device.channels > static_cast<int>(PA_CHANNELS_MAX) || !(device.rate > 0.0)) {
      if (error) *error = "unusable device format";
      return false;
    }
    if (!conn_.connect("Tamboril capture", error)) return false;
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
    attr.fragsize = kFragmentFrames * 4 * channels_;
    // The device's own channels, in its own order: no remapping by the server.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_NO_REMAP_CHANNELS);
    if (pa_stream_connect_record(stream_, device.uid.c_str(), &attr, flags) != 0 ||
        !wait_stream_ready(conn_.loop(), stream_)) {
      if (error) *error = pa_strerror(pa_context_errno(conn_.context()));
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
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t nbytes = 0;
      if (pa_stream_peek(s, &data, &nbytes) != 0 || nbytes == 0) break;
      const auto frames = static_cast<std::uint32_t>(nbytes / frame_bytes);
      if (data != nullptr && frames > 0) {
        const std::uint64_t t = t0 + static_cast<std::uint64_t>(static_cast<double>(frames_before) * 1e9 / me->rate_);
        me->capture_(static_cast<const float*>(data), frames, t);
      }
      frames_before += frames;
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

PulseConnection::~PulseConnection() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::connect(const char* client_name, std::string* error) {
  if (connected()) return true;
  if (loop_ == nullptr) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr || pa_threaded_mainloop_start(loop_) != 0) {
      if (error) *error = "cannot start the sound server connection";
      return false;
    }
  }
  PulseLock lock(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name);
  if (context_ == nullptr) {
    if (error) *error = "cannot create a sound server context";
    return false;
  }
  was_ready_ = false;
  pa_context_set_state_callback(context_, &PulseConnection::on_state, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) != 0) {
    if (error) *error = pa_strerror(pa_context_errno(context_));
    return false;
  }
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(context_);
    if (st == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(st)) {
      if (error) *error = pa_strerror(pa_context_errno(context_));
      return false;
    }
    pa_threaded_mainloop_wait(loop_);
  }
}

void PulseConnection::on_state(pa_context* c, void* self) {
  auto* me = static_cast<PulseConnection*>(self);
  const pa_context_state_t st = pa_context_get_state(c);
  if (st == PA_CONTEXT_READY) {
    me->was_ready_ = true;
  } else if (!PA_CONTEXT_IS_GOOD(st) && me->was_ready_) {
    me->was_ready_ = false;
    if (me->lost_handler_) me->lost_handler_();
  }
  signal_loop(me->loop_);
}

bool PulseConnection::connected() const {
  if (loop_ == nullptr || context_ == nullptr) return false;
  PulseLock lock(loop_);
  return context_ready(context_);
}

void PulseConnection::wait(pa_operation* op) const {
  if (op == nullptr) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && context_ready(context_)) {
    pa_threaded_mainloop_wait(loop_);
  }
  pa_operation_unref(op);
}

// --- PulseBackend ---

namespace {

struct ListQuery {
  pa_threaded_mainloop* loop;
  std::vector<DeviceInfo>* out;
};

// One listing callback for sinks and sources: both records carry the
// fields a device entry needs under the same names.
template <typename Info>
void device_info_cb(pa_context*, const Info* info, int eol, void* userdata) {
  auto* q = static_cast<ListQuery*>(userdata);
  if (eol != 0 || info == nullptr) {
    signal_loop(q->loop);
    return;
  }
  if (info->name == nullptr) return;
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

void subscribe_done_cb(pa_context*, int, void* loop) { signal_loop(loop); }

}  // namespace

PulseBackend::PulseBackend() = default;

PulseBackend::~PulseBackend() {
  if (control_ && control_->loop()) {
    PulseLock lock(control_->loop());
    if (control_->context()) pa_context_set_subscribe_callback(control_->context(), nullptr, nullptr);
  }
  control_.reset();
}

bool PulseBackend::ensure_connected(std::string* error) {
  if (control_ && control_->connected()) return true;
  control_.reset();  // a connection that failed or ended: its loop ends here
  auto control = std::make_unique<PulseConnection>();
  control->set_lost_handler([this] { notify(DeviceChange::ServerLost, 0); });
  const bool connected = control->connect("Tamboril devices", error);
  control_ = std::move(control);
  if (!connected) return false;
  PulseLock lock(control_->loop());
  pa_context_set_subscribe_callback(control_->context(), &PulseBackend::on_subscription, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  control_->wait(pa_context_subscribe(control_->context(), mask, subscribe_done_cb, control_->loop()));
  return true;
}

PulseConnection* PulseBackend::control() {
  if (!control_) ensure_connected(nullptr);
  return control_ && control_->connected() ? control_.get() : nullptr;
}

std::vector<DeviceInfo> PulseBackend::list_devices(bool input) {
  std::vector<DeviceInfo> devices;
  PulseConnection* c = control();
  if (c == nullptr) return devices;
  PulseLock lock(c->loop());
  ListQuery q{c->loop(), &devices};
  pa_operation* op = input ? pa_context_get_source_info_list(c->context(), device_info_cb<pa_source_info>, &q)
                           : pa_context_get_sink_info_list(c->context(), device_info_cb<pa_sink_info>, &q);
  c->wait(op);
  return devices;
}

std::string PulseBackend::default_device_uid(bool input) {
  std::string uid;
  PulseConnection* c = control();
  if (c == nullptr) return uid;
  PulseLock lock(c->loop());
  ServerQuery q{c->loop(), input, &uid};
  c->wait(pa_context_get_server_info(c->context(), server_info_cb, &q));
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
  auto stream = std::make_unique<PulseOutputStream>(std::move(render), std::move(on_change));
  if (!stream->open(device, error)) return nullptr;
  return stream;
}

std::unique_ptr<InputStream> PulseBackend::open_input(const DeviceInfo& device, InputStream::CaptureFn capture,
                                                      std::string* error) {
  auto stream = std::make_unique<PulseInputStream>(std::move(capture));
  if (!stream->open(device, error)) return nullptr;
  return stream;
}

}  // namespace tamboril::audio
