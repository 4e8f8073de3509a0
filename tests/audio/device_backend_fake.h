#pragma once
// An in-process device backend for tests: devices and defaults are plain
// data, and the streams hand their render and capture functions to the
// test, which calls them in place of the audio threads. Several output
// streams may be open at once (the generated output and a preview):
// `output` is the one opened last that is still open. The sound server can
// be stopped and started again: while it is away (and until the next
// connection after its return) the lists are empty and no stream opens. It
// can also hang: connection attempts then wait until answered or abandoned;
// and it can start hanging in the middle of a call, as a server that stops
// answering does: the call fails and the connection is reported lost.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audio/device_backend.h"

namespace tamboril::audio::testing {

class FakeBackend : public DeviceBackend {
 public:
  struct Output : OutputStream {
    FakeBackend* owner;
    DeviceInfo device;
    RenderFn render;
    std::function<void()> on_change;
    bool is_running = false;
    Output(FakeBackend* o, DeviceInfo d, RenderFn r, std::function<void()> c)
        : owner(o), device(std::move(d)), render(std::move(r)), on_change(std::move(c)) {}
    ~Output() override {
      auto& open = owner->open_outputs;
      open.erase(std::remove(open.begin(), open.end(), this), open.end());
      if (owner->output == this) owner->output = open.empty() ? nullptr : open.back();
    }
    bool start(std::string* error) override {
      if (owner->fail_output_start) {
        if (error) *error = "start refused";
        return false;
      }
      is_running = true;
      return true;
    }
    void pause() override { is_running = false; }
    bool running() const override { return is_running; }
    std::uint32_t latency_frames() const override { return owner->output_latency_frames; }
    std::uint32_t buffer_frames() const override { return owner->output_buffer_frames; }
  };

  struct Input : InputStream {
    FakeBackend* owner;
    DeviceInfo device;
    CaptureFn capture;
    bool is_running = false;
    Input(FakeBackend* o, DeviceInfo d, CaptureFn c) : owner(o), device(std::move(d)), capture(std::move(c)) {}
    ~Input() override {
      if (owner->input == this) owner->input = nullptr;
    }
    bool start(std::string* error) override {
      if (owner->fail_input_start) {
        if (error) *error = "source busy";
        return false;
      }
      is_running = true;
      return true;
    }
    void stop() override { is_running = false; }
    bool running() const override { return is_running; }
    std::uint32_t latency_frames() const override { return owner->input_latency_frames; }
    std::uint32_t buffer_frames() const override { return owner->input_buffer_frames; }
  };

  // Where the server stops answering: the first query (list or default
  // device), the opening of an output stream, or of an input stream.
  enum class HangAt { Nowhere, FirstQuery, OutputOpen, InputOpen };

  bool ensure_connected(std::string* error, unsigned) override {
    connect_times.push_back(std::chrono::steady_clock::now());
    if (!server_up || hung) {
      if (error) *error = hung ? kServerTimeoutReason : "Connection refused";
      return false;
    }
    is_connected = true;
    return true;
  }
  // Answers at once, as a server that is up or absent does; a hung server
  // keeps the attempt until answer() or cancel_connect().
  void connect(ConnectFn done) override {
    connect_times.push_back(std::chrono::steady_clock::now());
    if (is_connected) {
      done(true, {});
    } else if (hung) {
      attempts.push_back(done);
      pending = std::move(done);
    } else if (!server_up) {
      done(false, "Connection refused");
    } else {
      is_connected = true;
      done(true, {});
    }
  }
  void cancel_connect() override {
    if (!pending) return;
    pending = nullptr;
    ++cancels;
    cancel_times.push_back(std::chrono::steady_clock::now());
  }
  bool connected() override { return is_connected; }
  // The hung server comes to: the attempt waiting on it succeeds.
  void answer() {
    hung = false;
    if (!pending) return;
    ConnectFn done = std::move(pending);
    pending = nullptr;
    is_connected = true;
    done(true, {});
  }
  std::vector<DeviceInfo> list_devices(bool want_input) override {
    ++list_calls;
    if (hangs_now(HangAt::FirstQuery) || !is_connected) return {};
    return want_input ? inputs : outputs;
  }
  std::string default_device_uid(bool want_input) override {
    if (hangs_now(HangAt::FirstQuery) || !is_connected) return {};
    return want_input ? default_input : default_output;
  }
  void set_change_listener(ChangeFn l) override { listener = std::move(l); }

  std::unique_ptr<OutputStream> open_output(const DeviceInfo& device, OutputStream::RenderFn render,
                                            std::function<void()> on_change, std::string* error) override {
    ++output_opens;
    if (hangs_now(HangAt::OutputOpen)) {
      if (error) *error = kServerTimeoutReason;
      return nullptr;
    }
    if (fail_output_open || !server_up) {
      if (error) *error = server_up ? "no such sink" : "Connection refused";
      return nullptr;
    }
    auto s = std::make_unique<Output>(this, device, std::move(render), std::move(on_change));
    output = s.get();
    open_outputs.push_back(output);
    return s;
  }
  std::unique_ptr<InputStream> open_input(const DeviceInfo& device, InputStream::CaptureFn capture,
                                          std::string* error) override {
    ++input_opens;
    if (hangs_now(HangAt::InputOpen)) {
      if (error) *error = kServerTimeoutReason;
      return nullptr;
    }
    if (!server_up) {
      if (error) *error = "Connection refused";
      return nullptr;
    }
    auto s = std::make_unique<Input>(this, device, std::move(capture));
    input = s.get();
    return s;
  }

  DeviceInfo* find(std::vector<DeviceInfo>& list, const std::string& uid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.uid == uid; });
    return it == list.end() ? nullptr : &*it;
  }
  void remove(std::vector<DeviceInfo>& list, const std::string& uid) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.uid == uid; }), list.end());
  }
  void fire(DeviceChange change, std::uint32_t id) {
    if (listener) listener(change, id);
  }
  // The server stops (or crashes): the playback stream reports the failure
  // and the query connection its loss, as the client library does.
  void stop_server() {
    server_up = false;
    is_connected = false;
    if (output && output->on_change) output->on_change();
    fire(DeviceChange::ServerLost, 0);
  }
  void start_server() { server_up = true; }
  // At the call named by `hang_at` (once), the server stops answering: the
  // connection is given up and its loss reported to the listener there is.
  bool hangs_now(HangAt call) {
    if (hang_at != call) return false;
    hang_at = HangAt::Nowhere;
    hung = true;
    is_connected = false;
    fire(DeviceChange::ServerLost, 0);
    return true;
  }

  std::vector<DeviceInfo> inputs, outputs;
  std::string default_input, default_output;
  ChangeFn listener;
  Output* output = nullptr;
  std::vector<Output*> open_outputs;  // in the order they were opened
  Input* input = nullptr;
  int output_opens = 0, input_opens = 0, list_calls = 0;
  bool fail_output_open = false, fail_output_start = false, fail_input_start = false;
  bool server_up = true, is_connected = true;
  bool hung = false;  // takes connections and never answers
  HangAt hang_at = HangAt::Nowhere;
  ConnectFn pending;                // the attempt a hung server holds
  std::vector<ConnectFn> attempts;  // every attempt a hung server took
  int cancels = 0;                  // attempts abandoned while one was pending
  std::vector<std::chrono::steady_clock::time_point> cancel_times;
  std::vector<std::chrono::steady_clock::time_point> connect_times;  // of ensure_connected and connect
  std::uint32_t output_latency_frames = 0, output_buffer_frames = 512;
  std::uint32_t input_latency_frames = 0, input_buffer_frames = 512;
};

}  // namespace tamboril::audio::testing
