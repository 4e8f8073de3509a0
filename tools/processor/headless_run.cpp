// Plays a processor without audio devices. After init and priming, as the
// application's restart does them, one device thread stands in for both
// audio callbacks on a shared 48 kHz clock: per 512-sample tick it feeds
// the microphone rings from a WAV (--live_sim) and pops a chunk from both
// output rings into a capture WAV. With --realtime the clock follows the
// wall clock and a tick feeds one chunk; otherwise a tick runs as soon as
// the output ring holds a chunk, so a run takes only as long as the model
// needs. Without --realtime live input keeps step with the loop: a tick
// waits until the loop has no room for a frame and tops the microphone
// rings up to a frame, so that the loop never waits for input except in a
// --mic_stall_at range, whatever the speed of either thread.
//
//   run --model DIR --encoder ENC [--resources DIR] [--input_file F | --live_sim F]
//       [--frames N | --seconds S] [--realtime] [--capture cap.wav] [--export take.wav]
//       [--tokens t.bin] [--io_offset X] [--virtual_capacity N] [--toggle_guidance_at F]...
//       [--pause_at F:N] [--mic_stall_at F:N] [--stop_after_ms MS] [--prime_timeout MS]
//       [--force_silence] [--busy_report]
//
// Frame numbers count output frames (1,920 samples) played since priming.
//
// --busy_report reports, over the frames played after priming, each frame's
// busy time without the model and encoder calls, and without the whole
// generation step (see BusyReport); both include any time the thread was
// preempted.
//
// With --realtime a second line tells whether the run kept time: the
// generation step of each frame played (median, 99th percentile, worst, and
// how many took over the 40 ms of a frame), the device ticks that found less
// than a chunk in the output rings (underruns), and how late the device
// thread woke for its ticks (worst, and how many ticks came later than one
// chunk, 10.7 ms: the audio thread was kept off the CPU).

#include "headless_run.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "processor/exporters.h"
#include "processor/tamboril_processor.h"

namespace tamboril::headless {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChunk = 512;
constexpr int kFrame = 1920;

struct Range {
  long first = -1;  // frame
  long count = 0;
  bool contains(long frame) const { return first >= 0 && frame >= first && frame < first + count; }
};

struct Options {
  std::vector<std::string> v;
  const char* get(const char* name) const {
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      if (v[i] == name) return v[i + 1].c_str();
    }
    return nullptr;
  }
  std::vector<std::string> all(const char* name) const {
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      if (v[i] == name) out.push_back(v[i + 1]);
    }
    return out;
  }
  bool has(const char* name) const { return std::find(v.begin(), v.end(), name) != v.end(); }
  Range range(const char* name) const {
    Range r;
    if (const char* s = get(name)) {
      r.first = std::atol(s);
      const char* colon = std::strchr(s, ':');
      r.count = colon ? std::atol(colon + 1) : 1;
    }
    return r;
  }
};

// The whole file as 48 kHz stereo (mono is duplicated); empty on failure.
bool read_wav(const std::string& path, std::vector<float>& left, std::vector<float>& right) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return false;
  std::vector<float> inter(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f, inter.data(), info.frames);
  sf_close(f);
  left.resize(static_cast<size_t>(got));
  right.resize(static_cast<size_t>(got));
  for (sf_count_t i = 0; i < got; ++i) {
    left[i] = inter[static_cast<size_t>(i * info.channels)];
    right[i] = inter[static_cast<size_t>(i * info.channels + (info.channels > 1 ? 1 : 0))];
  }
  return got > 0;
}

// A pause (--pause_at) that the loop is sure to see. The loop looks at the
// pause flag only between frames, so a flag set and cleared by the device
// thread while a slow frame runs would pass unseen. Instead the device
// thread asks for the pause, and the loop's own report of its next frame
// sets the flag: no frame begins after that one. That report also leaves
// the loop its own base style again as a pending preset (the same tokens,
// so the style does not change), which only the pause loop's style refresh
// can take up: the reported frame has refreshed its style already. Once the
// preset is taken up, the loop is in its pause, and the device thread may
// end it: the loop then resumes. How long the wait for that may last is
// bounded by the caller.
class SeenPause {
 public:
  explicit SeenPause(TamborilProcessor& p) : p_(p) {}

  // Device thread.
  void ask() {
    Step expected = Step::None;
    step_.compare_exchange_strong(expected, Step::Asked);
  }
  // True while the pause flag is set.
  bool in_force() const {
    const Step s = step_.load();
    return s == Step::Set || s == Step::Seen;
  }
  // Ends the pause once the loop has been seen in it; true once ended.
  bool end_once_seen() {
    Step s = step_.load();
    if (s == Step::Set && !p_.has_pending_style_tokens_.load(std::memory_order_acquire)) {
      step_.store(Step::Seen);
      s = Step::Seen;
    }
    if (s != Step::Seen) return s == Step::Ended;
    p_.paused_.store(false, std::memory_order_release);
    step_.store(Step::Ended);
    return true;
  }

  // Inference thread, in its frame report.
  void on_frame_reported() {
    if (step_.load() != Step::Asked) return;
    p_.paused_.store(true, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(p_.pending_style_tokens_mutex_);
      p_.pending_style_tokens_ = p_.base_style_tokens_;
      p_.has_pending_style_tokens_.store(true, std::memory_order_release);
    }
    step_.store(Step::Set);
  }

 private:
  enum class Step { None, Asked, Set, Seen, Ended };
  TamborilProcessor& p_;
  std::atomic<Step> step_{Step::None};
};

// Two views of each played frame's busy time (wall time without its waits),
// both for what the loop does besides running the model:
// - outside the model: without the calls of the model function and of the
//   audio encoder, each timed with the evaluation of its outputs (the
//   wrappers below);
// - outside the generation: without the whole generation step as the loop
//   times it (its frame time: conditioning, encoder, model step, the
//   frame's evaluation), leaving input, meters, rings, live style and the
//   export store.
// Everything here runs on the inference thread: the wrappers inside a
// frame, `frame_done` in the per-frame report, which comes after the
// generation and before the export; the busy time of frame k - 1 is read
// in frame k's report.
class BusyReport {
 public:
  explicit BusyReport(size_t frames) {
    outside_model_.reserve(frames + 16);
    outside_generation_.reserve(frames + 16);
    when_.reserve(frames + 16);
  }

  TamborilProcessor::ArrayFn wrap(TamborilProcessor::ArrayFn fn) {
    return [this, fn = std::move(fn)](const std::vector<mlx::core::array>& in) {
      const Clock::time_point t0 = Clock::now();
      std::vector<mlx::core::array> out = fn(in);
      mlx::core::eval(out);
      model_ms_ += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      return out;
    };
  }

  void frame_done(float previous_busy_ms, float frame_ms, bool counting) {
    if (counting_previous_ && outside_model_.size() < outside_model_.capacity()) {
      outside_model_.push_back(static_cast<double>(previous_busy_ms) - previous_model_ms_);
      outside_generation_.push_back(static_cast<double>(previous_busy_ms) - previous_frame_ms_);
      when_.push_back(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    }
    previous_model_ms_ = model_ms_;
    previous_frame_ms_ = static_cast<double>(frame_ms);
    model_ms_ = 0.0;
    counting_previous_ = counting;
  }

  void print() const {
    print_view("busy_outside_model_ms", outside_model_, when_);
    print_view("busy_outside_generation_ms", outside_generation_, when_);
  }

 private:
  // Median, p99 and worst, how many frames took over 2 ms, and the ten
  // worst frames (numbered from the first played frame, with the wall-clock
  // time in seconds at which they ended) to look for a pattern or line them
  // up with other events on the machine.
  static void print_view(const char* name, const std::vector<double>& values, const std::vector<double>& when) {
    if (values.empty()) {
      std::cout << "[headless] " << name << ": no frames" << std::endl;
      return;
    }
    std::vector<double> v(values);
    std::sort(v.begin(), v.end());
    const auto at = [&v](double q) {
      return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
    };
    const auto over = static_cast<size_t>(std::count_if(v.begin(), v.end(), [](double ms) { return ms > 2.0; }));
    char line[200];
    std::snprintf(line, sizeof line,
                  "[headless] %s: frames=%zu median=%.3f p99=%.3f max=%.3f over_2ms=%zu worst:", name, v.size(),
                  at(0.5), at(0.99), v.back(), over);
    std::cout << line;
    std::vector<size_t> order(values.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const size_t shown = std::min<size_t>(10, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                      [&values](size_t a, size_t b) { return values[a] > values[b]; });
    for (size_t i = 0; i < shown; ++i) {
      std::snprintf(line, sizeof line, " %zu@%.3f:%.3f", order[i], when[order[i]], values[order[i]]);
      std::cout << line;
    }
    std::cout << std::endl;
    std::cout << "[headless] " << name << " over 2 ms:";
    size_t listed = 0;
    for (size_t i = 0; i < values.size() && listed < 500; ++i) {
      if (values[i] <= 2.0) continue;
      std::snprintf(line, sizeof line, " %zu@%.3f:%.3f", i, when[i], values[i]);
      std::cout << line;
      ++listed;
    }
    std::cout << std::endl;
  }

  double model_ms_ = 0.0;
  double previous_model_ms_ = 0.0;
  double previous_frame_ms_ = 0.0;
  bool counting_previous_ = false;
  std::vector<double> outside_model_, outside_generation_;
  std::vector<double> when_;  // wall-clock seconds
};

// What a real-time run must keep: every frame's generation step, the
// output rings never empty when the device asks, the device thread on time.
class RealtimeReport {
 public:
  explicit RealtimeReport(size_t frames) { frame_ms_.reserve(frames + 16); }

  // Inference thread, per frame played.
  void frame(float ms) {
    if (frame_ms_.size() < frame_ms_.capacity()) frame_ms_.push_back(static_cast<double>(ms));
  }

  // Device thread, per tick.
  void tick(double late_ms, bool underrun) {
    worst_late_ms_ = std::max(worst_late_ms_, late_ms);
    if (late_ms > kChunkMs) ++late_ticks_;
    if (underrun) ++underruns_;
  }

  void print() const {
    std::vector<double> v(frame_ms_);
    std::sort(v.begin(), v.end());
    const auto at = [&v](double q) {
      return v.empty() ? 0.0
                       : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
    };
    const auto over = std::count_if(v.begin(), v.end(), [](double ms) { return ms > 40.0; });
    char line[300];
    std::snprintf(line, sizeof line,
                  "[headless] realtime: frames=%zu frame_ms median=%.2f p99=%.2f max=%.2f over_40ms=%ld underruns=%ld "
                  "device_late_max_ms=%.2f device_late_over_chunk=%ld",
                  v.size(), at(0.5), at(0.99), v.empty() ? 0.0 : v.back(), static_cast<long>(over), underruns_,
                  worst_late_ms_, late_ticks_);
    std::cout << line << std::endl;
  }

 private:
  static constexpr double kChunkMs = kChunk * 1000.0 / 48000.0;
  std::vector<double> frame_ms_;
  double worst_late_ms_ = 0.0;
  long late_ticks_ = 0;
  long underruns_ = 0;
};

bool write_capture(const std::string& path, const std::vector<float>& inter) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const sf_count_t frames = static_cast<sf_count_t>(inter.size() / 2);
  const bool ok = sf_writef_float(f, inter.data(), frames) == frames;
  return sf_close(f) == 0 && ok;
}

}  // namespace

int run_command(const std::vector<std::string>& args) {
  Options o{args};
  const char* model = o.get("--model");
  const char* encoder = o.get("--encoder");
  if (!model || !encoder) {
    std::cerr << "run needs --model and --encoder" << std::endl;
    return 1;
  }
  TamborilProcessor p;
  TamborilProcessor::Config config;
  config.model_dir = model;
  config.audio_encoder_path = encoder;
  if (const char* r = o.get("--resources")) config.resources_dir = r;
  if (const char* f = o.get("--input_file")) config.input_file_path = f;
  if (const char* c = o.get("--virtual_capacity")) config.virtual_capacity = std::atoi(c);

  std::vector<float> sim_L, sim_R;
  const char* live_sim = o.get("--live_sim");
  if (live_sim && !read_wav(live_sim, sim_L, sim_R)) {
    std::cerr << "cannot read " << live_sim << std::endl;
    return 1;
  }

  long frames = 250;
  if (const char* s = o.get("--seconds")) frames = static_cast<long>(std::atof(s) * 25.0);
  if (const char* s = o.get("--frames")) frames = std::atol(s);
  const bool realtime = o.has("--realtime");
  const long stop_after_ms = o.get("--stop_after_ms") ? std::atol(o.get("--stop_after_ms")) : -1;
  const int prime_timeout = o.get("--prime_timeout") ? std::atoi(o.get("--prime_timeout")) : 3000;
  std::vector<long> toggles;
  for (const std::string& t : o.all("--toggle_guidance_at")) toggles.push_back(std::atol(t.c_str()));
  const Range pause = o.range("--pause_at");
  const Range stall = o.range("--mic_stall_at");

  // The restart: init on a worker, fresh rings, prime.
  std::string error;
  std::thread worker([&] { error = p.init(config); });
  worker.join();
  if (!error.empty()) return 1;
  p.ring_L_.reset();
  p.ring_R_.reset();
  p.ring_mic_L_.reset();
  p.ring_mic_R_.reset();
  if (const char* io = o.get("--io_offset")) p.io_offset_frames_.store(static_cast<float>(std::atof(io)));
  p.force_silence_.store(o.has("--force_silence"));
  std::atomic<long> generated{0};
  std::atomic<bool> playing{false};
  std::unique_ptr<BusyReport> busy;
  if (o.has("--busy_report")) {
    busy = std::make_unique<BusyReport>(static_cast<size_t>(std::max<long>(frames, 0)));
    p.compiled_fn_ = busy->wrap(p.compiled_fn_);
    p.compiled_audio_encoder_ = busy->wrap(p.compiled_audio_encoder_);
  }
  RealtimeReport timing(static_cast<size_t>(std::max<long>(frames, 0)));
  SeenPause seen_pause(p);
  p.ui_update_cb_ = [&](float, float, float, float, float, float, float frame_ms, const float*, const float*) {
    generated.fetch_add(1, std::memory_order_relaxed);
    seen_pause.on_frame_reported();
    if (realtime && playing.load()) timing.frame(frame_ms);
    if (busy) busy->frame_done(p.metrics_.busy_ms.load(std::memory_order_acquire), frame_ms, playing.load());
  };
  p.start_and_prime(prime_timeout);
  playing.store(true);
  p.paused_.store(false, std::memory_order_release);  // play

  // The device thread.
  bool pause_unseen = false;  // device thread, then read after it ended
  std::vector<float> capture;
  capture.reserve(static_cast<size_t>(std::max<long>(frames, 0)) * kFrame * 2 + 2 * kChunk);
  const Clock::time_point t0 = Clock::now();
  std::thread device([&] {
    float out_L[kChunk], out_R[kChunk], in_L[kChunk], in_R[kChunk];
    size_t sim_pos = 0;
    size_t toggle_next = 0;
    const long total_samples = frames * kFrame;
    std::optional<Clock::time_point> pause_end_due;
    long played = 0;
    auto elapsed_ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(); };
    for (long tick = 0; played < total_samples; ++tick) {
      if (stop_after_ms >= 0 && elapsed_ms() >= stop_after_ms) break;
      const long frame = played / kFrame;
      while (toggle_next < toggles.size() && toggles[toggle_next] <= frame) {
        p.logit_guidance_enabled_.store(!p.logit_guidance_enabled_.load());
        ++toggle_next;
      }
      // The pause is asked for at its first frame and ends at its last, or
      // later, once the loop has been seen in it (at most 20 s later).
      if (pause.contains(frame)) seen_pause.ask();
      if (pause.first >= 0 && frame >= pause.first + pause.count && !pause_unseen) {
        if (!pause_end_due) pause_end_due = Clock::now();
        if (!seen_pause.end_once_seen() && Clock::now() - *pause_end_due > std::chrono::seconds(20)) {
          pause_unseen = true;
          p.paused_.store(false, std::memory_order_release);
        }
      }
      const bool paused_by_us = seen_pause.in_force() && !pause_unseen;
      double late_ms = 0.0;
      if (realtime) {
        const Clock::time_point due = t0 + std::chrono::microseconds(tick * kChunk * 1000000LL / 48000);
        std::this_thread::sleep_until(due);
        late_ms = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
      } else if (paused_by_us) {
        // Long enough for the loop's 10 ms pause poll to notice.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        // Both rings: the loop writes the left one first. Without live
        // input a tick runs once they hold a chunk. With live input it runs
        // only once the loop has no room for a frame: every frame the loop
        // has begun has then read its input and written its output, and the
        // microphone chunks pushed below are in the rings before the loop
        // reads again. So the loop never waits for input, whatever the speed
        // of either thread, except in a microphone stall, where it gives up
        // after its own time-out and writes a frame without input.
        const uint64_t capacity = p.ring_L_.virtual_capacity();
        const auto ready = [&] {
          const uint64_t out = std::min(p.ring_L_.used(), p.ring_R_.used());
          return sim_L.empty() ? out >= static_cast<uint64_t>(kChunk) : out + kFrame > capacity;
        };
        const Clock::time_point wait_start = Clock::now();
        while (!ready() && p.running_.load() && Clock::now() - wait_start < std::chrono::seconds(5)) {
          if (stop_after_ms >= 0 && elapsed_ms() >= stop_after_ms) break;
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
      // Input callback: on the wall clock a chunk per tick; otherwise the
      // microphone rings are topped up to a frame, which the loop reads in
      // full before the next tick can run (see above).
      if (!sim_L.empty() && !stall.contains(frame)) {
        const auto push_chunk = [&] {
          for (int i = 0; i < kChunk; ++i) {
            in_L[i] = sim_L[sim_pos];
            in_R[i] = sim_R[sim_pos];
            sim_pos = (sim_pos + 1) % sim_L.size();
          }
          p.ring_mic_L_.push(in_L, kChunk);
          p.ring_mic_R_.push(in_R, kChunk);
        };
        if (realtime) {
          push_chunk();
        } else {
          while (std::min(p.ring_mic_L_.used(), p.ring_mic_R_.used()) < static_cast<uint64_t>(kFrame)) push_chunk();
        }
      }
      // Output callback.
      const bool underrun = (p.ring_L_.pop(out_L, kChunk) < kChunk) | (p.ring_R_.pop(out_R, kChunk) < kChunk);
      if (realtime) timing.tick(late_ms, underrun && !paused_by_us);
      for (int i = 0; i < kChunk; ++i) {
        capture.push_back(out_L[i]);
        capture.push_back(out_R[i]);
      }
      played += kChunk;
    }
  });
  device.join();

  // End the loop as stop() does and join it: a frame either ends before its
  // report or completes with its export block and token records, so the
  // store then holds every frame the loop reported, whatever the speed.
  // Save it before stop() empties it. stop_ms is how long ending the loop
  // took.
  const Clock::time_point stop_start = Clock::now();
  p.running_.store(false, std::memory_order_release);
  if (p.thread_.joinable()) p.thread_.join();
  const long stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_start).count();
  int status = 0;
  if (const char* path = o.get("--export")) {
    if (!TamborilSaveAudio(p, path)) status = 1;
  }
  if (const char* path = o.get("--tokens")) {
    if (!TamborilSaveTokens(p, path)) status = 1;
  }
  p.stop();
  if (const char* path = o.get("--capture")) {
    if (!write_capture(path, capture)) {
      std::cerr << "cannot write " << path << std::endl;
      status = 1;
    }
  }
  if (pause_unseen) {
    std::cerr << "the loop was not seen in its pause within 20 s" << std::endl;
    status = 1;
  }
  std::cout << "[headless] played_samples=" << capture.size() / 2 << " generated_frames=" << generated.load()
            << " stale_steps=" << p.metrics_.stale_steps.load() << " resync_events=" << p.metrics_.resync_events.load()
            << " stop_ms=" << stop_ms << std::endl;
  if (busy) busy->print();
  if (realtime) timing.print();
  return status;
}

}  // namespace tamboril::headless
