// The PulseAudio backend on the server that scripts/with-services starts:
// device lists with monitors, and the render and capture chains on real
// streams through a null sink of the test's own. Skipped when no server is
// configured (PULSE_SERVER unset). The end of a server, and a server that
// hangs, are tried on a daemon of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/input_capture.h"
#include "audio/output_render.h"
#include "audio/pulse_backend.h"
#include "audio/pulse_null_sink.h"
#include "support/private_pulse_server.h"
#include "support/services.h"

namespace tamboril::audio {
namespace {

using testing::find_uid;
using testing::has_uid;
using testing::NullSink;

TEST(PulseBackend, ListsSinksMonitorsAndDefaults) {
  TAMBORIL_NEED_SERVICE(testing::pulse_configured(), "no PulseAudio server (PULSE_SERVER unset)");
  NullSink sink("list");
  PulseBackend backend;
  ASSERT_TRUE(backend.ensure_connected());
  const auto outputs = backend.list_devices(false);
  const auto inputs = backend.list_devices(true);
  EXPECT_TRUE(has_uid(outputs, "tamboril_null"));
  EXPECT_TRUE(has_uid(inputs, "tamboril_null.monitor"));
  const DeviceInfo* out = find_uid(outputs, sink.name());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->name, sink.name());
  EXPECT_EQ(out->channels, 2);
  EXPECT_EQ(out->rate, 48000.0);
  EXPECT_TRUE(has_uid(inputs, sink.monitor()));
  EXPECT_TRUE(has_uid(outputs, backend.default_device_uid(false)));
  EXPECT_TRUE(has_uid(inputs, backend.default_device_uid(true)));
}

// The query connection's end is reported as a lost server; the backend
// then stays without devices until it is asked to connect, and a new
// connection reports its end too.
TEST(PulseBackend, ReportsTheEndOfItsServerAndConnectsAgainWhenAsked) {
  TAMBORIL_NEED_SERVICE(tamboril::testing::PrivatePulseServer::installed(), "pulseaudio is not installed");
  tamboril::testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  tamboril::testing::UsePulseServer address(server.address());
  {
    PulseBackend backend;
    std::atomic<int> lost{0};
    backend.set_change_listener([&](DeviceChange change, std::uint32_t id) {
      if (change == DeviceChange::ServerLost && id == 0) ++lost;
    });
    auto wait_lost = [&](int count) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (lost.load() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return lost.load() == count;
    };
    EXPECT_TRUE(backend.list_devices(false).empty());  // queries never connect
    ASSERT_TRUE(backend.ensure_connected());
    EXPECT_TRUE(has_uid(backend.list_devices(false), "tamboril_null"));

    server.kill();
    ASSERT_TRUE(wait_lost(1));
    std::string reason;
    EXPECT_FALSE(backend.ensure_connected(&reason));
    EXPECT_EQ(reason, "Connection refused");
    EXPECT_TRUE(backend.list_devices(false).empty());

    ASSERT_TRUE(server.start());
    EXPECT_TRUE(backend.list_devices(false).empty());  // not connected until asked
    EXPECT_EQ(backend.default_device_uid(false), "");
    ASSERT_TRUE(backend.ensure_connected(&reason)) << reason;
    EXPECT_TRUE(has_uid(backend.list_devices(false), "tamboril_null"));
    EXPECT_EQ(backend.default_device_uid(false), "tamboril_null");

    server.kill();
    EXPECT_TRUE(wait_lost(2));
  }
}

// A server that takes connections and never answers (stopped by a signal)
// holds no call past its bound. On a connected backend the first call to
// run out of time, a query or a stream's, reports the server lost, and the
// calls after it return at once; connection attempts end at their bound,
// or are abandoned without a word; and once the server goes on, an attempt
// waiting on it succeeds.
TEST(PulseBackend, AHungServerHoldsNoCallPastItsBound) {
  TAMBORIL_NEED_SERVICE(tamboril::testing::PrivatePulseServer::installed(), "pulseaudio is not installed");
  using Clock = std::chrono::steady_clock;
  const auto bound = std::chrono::milliseconds(kServerCallBoundMs);
  const auto at_once = std::chrono::milliseconds(300);
  const auto slack = std::chrono::milliseconds(1500);  // a busy machine's lateness
  for (const bool stream_first : {false, true}) {
    SCOPED_TRACE(stream_first ? "a stream's call first" : "a query first");
    tamboril::testing::PrivatePulseServer server;
    ASSERT_TRUE(server.start());
    tamboril::testing::UsePulseServer address(server.address());
    PulseBackend backend;
    std::atomic<int> lost{0};
    backend.set_change_listener([&](DeviceChange change, std::uint32_t) {
      if (change == DeviceChange::ServerLost) ++lost;
    });
    ASSERT_TRUE(backend.ensure_connected());
    const auto outputs = backend.list_devices(false);
    const DeviceInfo* sink = find_uid(outputs, "tamboril_null");
    ASSERT_NE(sink, nullptr);
    std::string error;
    auto stream = backend.open_output(
        *sink,
        [](float* left, float* right, std::uint32_t frames, std::uint64_t) {
          std::fill_n(left, frames, 0.0f);
          std::fill_n(right, frames, 0.0f);
        },
        [] {}, &error);
    ASSERT_TRUE(stream) << error;

    server.stop();
    auto t0 = Clock::now();
    if (stream_first) {
      EXPECT_FALSE(stream->start(&error));
      EXPECT_EQ(error, kServerTimeoutReason);
    } else {
      EXPECT_TRUE(backend.list_devices(false).empty());
    }
    auto took = Clock::now() - t0;
    EXPECT_GE(took, bound - std::chrono::milliseconds(50));
    EXPECT_LE(took, bound + slack);
    EXPECT_EQ(lost.load(), 1);
    EXPECT_FALSE(backend.connected());

    // Everything after it returns at once.
    t0 = Clock::now();
    EXPECT_TRUE(backend.list_devices(true).empty());
    EXPECT_EQ(backend.default_device_uid(false), "");
    EXPECT_FALSE(stream->start(&error));
    stream->pause();
    EXPECT_EQ(stream->latency_frames(), 0u);
    EXPECT_FALSE(backend.open_output(
        *sink, [](float*, float*, std::uint32_t, std::uint64_t) {}, [] {}, &error));
    EXPECT_LE(Clock::now() - t0, at_once);
    stream.reset();

    // Attempts: one that waits ends at its own bound; one that does not
    // wait returns at once and, abandoned, never reports.
    t0 = Clock::now();
    EXPECT_FALSE(backend.ensure_connected(&error, 300));
    EXPECT_EQ(error, kServerTimeoutReason);
    EXPECT_LE(Clock::now() - t0, std::chrono::milliseconds(300) + slack);
    std::atomic<int> abandoned_reports{0};
    t0 = Clock::now();
    backend.connect([&](bool, const std::string&) { ++abandoned_reports; });
    EXPECT_LE(Clock::now() - t0, at_once);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // under way on the hung server
    backend.cancel_connect();

    // The server goes on. The abandoned attempt would end now, within
    // moments of a fresh client's: it reports nothing and leaves no
    // connection, before any later attempt could have dropped it.
    server.resume();
    {
      PulseBackend fresh;
      ASSERT_TRUE(fresh.ensure_connected(&error, 10000)) << error;
    }
    const auto grace = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < grace && abandoned_reports.load() == 0 && !backend.connected())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(abandoned_reports.load(), 0);
    EXPECT_FALSE(backend.connected());

    // Hung again: the attempt under way when the server goes on succeeds.
    server.stop();
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> outcome;
    backend.connect([&](bool connected, const std::string&) {
      std::lock_guard<std::mutex> lock(mutex);
      outcome = connected;
      cv.notify_all();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.resume();
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return outcome.has_value(); }));
      EXPECT_TRUE(*outcome);
    }
    EXPECT_TRUE(backend.connected());
    EXPECT_TRUE(has_uid(backend.list_devices(false), "tamboril_null"));
    EXPECT_EQ(abandoned_reports.load(), 0);
    EXPECT_EQ(lost.load(), 1);
  }
}

// An outcome that is being reported when the attempt is cancelled: the
// cancel waits for it, so the callback has returned when the cancel does
// (and a connection that is up stays).
TEST(PulseBackend, CancellingWaitsForAnOutcomeBeingReported) {
  TAMBORIL_NEED_SERVICE(testing::pulse_configured(), "no PulseAudio server (PULSE_SERVER unset)");
  PulseBackend backend;
  std::mutex mutex;
  std::condition_variable cv;
  bool reporting = false, released = false, returned = false;
  backend.connect([&](bool, const std::string&) {
    std::unique_lock<std::mutex> lock(mutex);
    reporting = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    returned = true;
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return reporting; }));
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  });
  backend.cancel_connect();
  bool returned_first = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    returned_first = returned;
  }
  release.join();
  EXPECT_TRUE(returned_first);
  EXPECT_TRUE(backend.connected());
}

// Left and right tones of different levels go out through the render block
// and come back through the capture chain in the right order; a channel
// mode changed while running takes effect on the input thread.
TEST(PulseBackend, RenderAndCaptureChainsOnRealStreams) {
  TAMBORIL_NEED_SERVICE(testing::pulse_configured(), "no PulseAudio server (PULSE_SERVER unset)");
  NullSink sink("chains");
  PulseBackend backend;
  ASSERT_TRUE(backend.ensure_connected());
  const auto outputs = backend.list_devices(false);
  const auto inputs = backend.list_devices(true);
  const DeviceInfo* out = find_uid(outputs, sink.name());
  const DeviceInfo* in = find_uid(inputs, sink.monitor());
  ASSERT_TRUE(out && in);

  RingBuffer ring_L, ring_R, mic_L, mic_R;
  ring_L.set_virtual_capacity(4096);
  ring_R.set_virtual_capacity(4096);
  mic_L.set_virtual_capacity(8192);
  mic_R.set_virtual_capacity(8192);
  std::atomic<float> volume{1.0f}, gain_db{0.0f};
  std::atomic<bool> file_output{false};
  std::atomic<int> mode{0};
  OutputRenderer renderer(OutputSources{&ring_L, &ring_R, &volume, &gain_db, &file_output, nullptr});
  InputCapture capture(InputSinks{&mic_L, &mic_R, &mode, nullptr});
  ASSERT_TRUE(capture.configure(in->rate, static_cast<std::uint32_t>(in->channels), 4096, nullptr));
  capture.enabled = true;

  std::string error;
  auto output = backend.open_output(
      *out, [&](float* l, float* r, std::uint32_t n, std::uint64_t t) { renderer.render(l, r, n, t); }, [] {}, &error);
  ASSERT_TRUE(output) << error;
  auto input = backend.open_input(
      *in, [&](const float* d, std::uint32_t n, std::uint64_t t) { capture.process(d, n, t); }, &error);
  ASSERT_TRUE(input) << error;
  EXPECT_GT(output->buffer_frames(), 0u);
  EXPECT_GT(input->buffer_frames(), 0u);
  ASSERT_TRUE(output->start(&error)) << error;
  ASSERT_TRUE(input->start(&error)) << error;
  EXPECT_TRUE(output->running());
  EXPECT_TRUE(input->running());

  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::vector<float> l(480), r(480);
    uint64_t n = 0;
    while (!stop) {
      while (ring_L.free() >= l.size() && ring_R.free() >= r.size()) {
        for (size_t i = 0; i < l.size(); ++i, ++n) {
          const float s = static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / 48000.0));
          l[i] = 0.4f * s;
          r[i] = 0.2f * s;
        }
        ring_L.push(l.data(), l.size());
        ring_R.push(r.data(), r.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::vector<float> got_l, got_r, scratch(8192);
  auto collect_until = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && !done()) {
      const uint64_t k = std::min(mic_L.used(), mic_R.used());
      mic_L.pop(scratch.data(), k);
      got_l.insert(got_l.end(), scratch.begin(), scratch.begin() + static_cast<long>(k));
      mic_R.pop(scratch.data(), k);
      got_r.insert(got_r.end(), scratch.begin(), scratch.begin() + static_cast<long>(k));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto level = [](const std::vector<float>& v, size_t from, size_t to) {
    float peak = 0.0f;
    for (size_t i = from; i < to && i < v.size(); ++i) peak = std::max(peak, std::fabs(v[i]));
    return peak;
  };
  // An idle null sink may first finish its long block (about 2 s).
  auto first_tone = [&] {
    return static_cast<size_t>(std::find_if(got_l.begin(), got_l.end(), [](float s) { return std::fabs(s) > 0.1f; }) -
                               got_l.begin());
  };
  collect_until([&] { return first_tone() + 24000 <= got_l.size(); });
  const size_t tone = first_tone();
  ASSERT_LE(tone + 24000, got_l.size());
  EXPECT_NEAR(level(got_l, tone + 4800, tone + 24000), 0.4f, 0.005f);
  EXPECT_NEAR(level(got_r, tone + 4800, tone + 24000), 0.2f, 0.005f);

  mode = 2;  // both sides from device channel 1
  const size_t switched = got_l.size();
  collect_until([&] { return got_l.size() >= switched + 4800; });
  float peak_l = 0, peak_r = 0;
  capture.take_peaks(peak_l, peak_r);  // from here on only mode 2 reaches the meters
  collect_until([&] { return got_l.size() >= switched + 24000; });
  stop = true;
  producer.join();
  ASSERT_GE(got_l.size(), switched + 24000);
  EXPECT_NEAR(level(got_l, switched + 4800, switched + 24000), 0.2f, 0.005f);
  EXPECT_NEAR(level(got_r, switched + 4800, switched + 24000), 0.2f, 0.005f);
  capture.take_peaks(peak_l, peak_r);
  EXPECT_NEAR(peak_l, 0.2f, 0.005f);

  EXPECT_GT(output->latency_frames(), 0u);
  input.reset();
  output.reset();
}

// A monitor at 44.1 kHz is recorded at its own rate and converted to
// 48 kHz: every recorded frame reaches the microphone rings at the new rate,
// and a tone played into the sink comes back at its level. (Its frequency
// is checked in the converter's own tests: an idle null sink catching up
// under load can drop stretches of what it plays, which is the server's
// business.) The recording starts first, which keeps an idle 44.1 kHz sink
// from switching itself to the playing stream's rate.
TEST(PulseBackend, CaptureAtAnotherRateIsConvertedToFortyEightKilohertz) {
  TAMBORIL_NEED_SERVICE(testing::pulse_configured(), "no PulseAudio server (PULSE_SERVER unset)");
  NullSink sink("r441", 2, 44100);
  PulseBackend backend;
  ASSERT_TRUE(backend.ensure_connected());
  const auto outputs = backend.list_devices(false);
  const auto inputs = backend.list_devices(true);
  const DeviceInfo* out = find_uid(outputs, sink.name());
  const DeviceInfo* in = find_uid(inputs, sink.monitor());
  ASSERT_TRUE(out && in);
  ASSERT_EQ(in->rate, 44100.0);

  RingBuffer ring_L, ring_R, mic_L, mic_R;
  ring_L.set_virtual_capacity(8192);
  ring_R.set_virtual_capacity(8192);
  mic_L.set_virtual_capacity(8192);
  mic_R.set_virtual_capacity(8192);
  std::atomic<float> volume{1.0f}, gain_db{0.0f};
  std::atomic<bool> file_output{false};
  std::atomic<int> mode{0};
  OutputRenderer renderer(OutputSources{&ring_L, &ring_R, &volume, &gain_db, &file_output, nullptr});
  InputCapture capture(InputSinks{&mic_L, &mic_R, &mode, nullptr});
  std::string line;
  ASSERT_TRUE(capture.configure(in->rate, static_cast<std::uint32_t>(in->channels), 4096, &line));
  EXPECT_EQ(line, "[tamboril] Resampling input 44100 Hz -> 48000 Hz.");
  capture.enabled = true;

  std::string error;
  std::atomic<uint64_t> frames_in{0};
  auto input = backend.open_input(
      *in,
      [&](const float* d, std::uint32_t n, std::uint64_t t) {
        frames_in += n;
        capture.process(d, n, t);
      },
      &error);
  ASSERT_TRUE(input) << error;
  ASSERT_TRUE(input->start(&error)) << error;
  auto output = backend.open_output(
      *out, [&](float* l, float* r, std::uint32_t n, std::uint64_t t) { renderer.render(l, r, n, t); }, [] {}, &error);
  ASSERT_TRUE(output) << error;
  ASSERT_TRUE(output->start(&error)) << error;

  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::vector<float> block(480);
    uint64_t n = 0;
    while (!stop) {
      while (ring_L.free() >= block.size() && ring_R.free() >= block.size()) {
        for (float& s : block)
          s = 0.3f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(n++) / 48000.0));
        ring_L.push(block.data(), block.size());
        ring_R.push(block.data(), block.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<float> got, scratch(8192);
  auto tone_frames = [&] {
    auto first = std::find_if(got.begin(), got.end(), [](float s) { return std::fabs(s) > 0.1f; });
    return static_cast<size_t>(got.end() - first);
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && tone_frames() < 33600) {
    const uint64_t k = std::min(mic_L.used(), mic_R.used());
    mic_L.pop(scratch.data(), k);
    mic_R.discard(k);
    got.insert(got.end(), scratch.begin(), scratch.begin() + static_cast<long>(k));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  producer.join();
  input.reset();
  output.reset();
  // The converter holds back its filter delay (under a thousand frames),
  // never whole chunks.
  const double expected = static_cast<double>(frames_in.load()) * 48000.0 / 44100.0;
  const uint64_t k = std::min(mic_L.used(), mic_R.used());
  mic_L.pop(scratch.data(), k);
  got.insert(got.end(), scratch.begin(), scratch.begin() + static_cast<long>(k));
  EXPECT_LE(static_cast<double>(got.size()), expected + 1.0);
  EXPECT_GE(static_cast<double>(got.size()), expected - 1200.0);
  ASSERT_GE(tone_frames(), 33600u);
  // 100 ms segments of the converted tone, the median against hiccups.
  std::vector<float> levels;
  for (size_t from = got.size() - tone_frames() + 4800; from + 4800 <= got.size(); from += 4800) {
    float peak = 0;
    for (size_t i = from; i < from + 4800; ++i) peak = std::max(peak, std::fabs(got[i]));
    levels.push_back(peak);
  }
  ASSERT_GE(levels.size(), 5u);
  std::nth_element(levels.begin(), levels.begin() + static_cast<long>(levels.size() / 2), levels.end());
  EXPECT_NEAR(levels[levels.size() / 2], 0.3f, 0.01f);
}

}  // namespace
}  // namespace tamboril::audio
