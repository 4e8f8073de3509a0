// The audio I/O object on a real PulseAudio server (the one scripts/
// with-services starts): a loopback through a null sink of the test's own,
// device switching, sinks unloaded and loaded again, and the defaults.
// Skipped when no server is configured (PULSE_SERVER unset).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_io.h"
#include "audio/pulse_backend.h"
#include "audio/pulse_null_sink.h"
#include "platform/main_queue.h"
#include "processor/tamboril_processor.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace tamboril::audio {
namespace {

using testing::NullSink;

class AudioIOPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMBORIL_NEED_SERVICE(testing::pulse_configured(), "no PulseAudio server (PULSE_SERVER unset)");
    processor.ring_L_.set_virtual_capacity(4096);
    processor.ring_R_.set_virtual_capacity(4096);
    processor.ring_mic_L_.set_virtual_capacity(8192);
    processor.ring_mic_R_.set_virtual_capacity(8192);
  }
  void TearDown() override {
    io.reset();
    g_main_context_unref(context);
  }
  TamborilAudioIO& make() {
    io = std::make_unique<TamborilAudioIO>(&processor, std::make_shared<PulseBackend>(), &queue);
    io->setDevicesChangedHandler([this] { ++handler_calls; });
    return *io;
  }

  TamborilProcessor processor;
  GMainContext* context = g_main_context_new();
  platform::MainQueue queue{context};
  std::unique_ptr<TamborilAudioIO> io;
  int handler_calls = 0;
};

// A 1 kHz tone pushed into the output rings comes back from the sink's
// monitor into the microphone rings, scaled by volume and output gain.
TEST_F(AudioIOPulseTest, LoopbackThroughANullSink) {
  NullSink sink("loop");
  processor.volume_ = 0.5f;
  processor.output_gain_db_ = 6.0f;
  TamborilAudioIO& a = make();
  a.setPreferredOutputUID(sink.name());
  a.setPreferredInputUID(sink.monitor());
  AudioIOError error;
  ASSERT_TRUE(a.setup(&error)) << error.message;
  EXPECT_EQ(a.currentDeviceUID(false), sink.name());
  EXPECT_EQ(a.currentDeviceUID(true), sink.monitor());
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputRunning());
  EXPECT_GT(a.bufferSize(), 0);

  std::atomic<bool> stop{false};
  std::thread producer([&] {  // stands in for the inference thread
    std::vector<float> block(480);
    uint64_t n = 0;
    while (!stop) {
      while (processor.ring_L_.free() >= block.size() && processor.ring_R_.free() >= block.size()) {
        for (float& s : block) s = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * (n++) / 48000.0));
        processor.ring_L_.push(block.data(), block.size());
        processor.ring_R_.push(block.data(), block.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<float> got_l, got_r;
  std::vector<float> scratch(8192);
  // An idle null sink may take up to its full block (about 2 s) before it
  // renders at the stream's latency; from then on audio flows in real time.
  auto tone_frames = [&] {
    auto first = std::find_if(got_l.begin(), got_l.end(), [](float s) { return std::fabs(s) > 0.1f; });
    return first == got_l.end() ? 0 : got_l.end() - first;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && tone_frames() < 36000) {
    const uint64_t k = std::min(processor.ring_mic_L_.used(), processor.ring_mic_R_.used());
    processor.ring_mic_L_.pop(scratch.data(), k);
    got_l.insert(got_l.end(), scratch.begin(), scratch.begin() + static_cast<long>(k));
    processor.ring_mic_R_.pop(scratch.data(), k);
    got_r.insert(got_r.end(), scratch.begin(), scratch.begin() + static_cast<long>(k));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  producer.join();
  float peak_l = 0, peak_r = 0;
  EXPECT_TRUE(a.takeInputPeak(&peak_l, &peak_r));
  a.updateHardwareLatency();  // while audio flows, the server reports what it holds
  EXPECT_GT(a.outLatencyMs(), 0.0);
  a.stop();

  ASSERT_GE(tone_frames(), 36000);  // three quarters of a second of tone came back
  // The pitch from the spacing of rising zero crossings (48 samples for
  // 1 kHz), and the level from 100 ms segments. Medians throughout, so that
  // gaps from a loaded test machine (underruns, dropped stretches) do not
  // decide the outcome.
  const float want = 0.5f * 0.5f * std::pow(10.0f, 0.3f);
  const size_t tone_start = got_l.size() - static_cast<size_t>(tone_frames()) + 4800;
  std::vector<int> spacing;
  long last_rise = -1;
  for (size_t i = tone_start; i < got_l.size(); ++i) {
    if (got_l[i - 1] < 0.0f && got_l[i] >= 0.0f) {
      if (last_rise >= 0) spacing.push_back(static_cast<int>(static_cast<long>(i) - last_rise));
      last_rise = static_cast<long>(i);
    }
  }
  std::vector<float> level_l, level_r;
  for (size_t from = tone_start; from + 4800 <= got_l.size(); from += 4800) {
    float pl = 0, pr = 0;
    for (size_t i = from; i < from + 4800; ++i) {
      pl = std::max(pl, std::fabs(got_l[i]));
      pr = std::max(pr, std::fabs(got_r[i]));
    }
    level_l.push_back(pl);
    level_r.push_back(pr);
  }
  auto median = [](auto v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  ASSERT_GE(spacing.size(), 100u);
  ASSERT_GE(level_l.size(), 6u);
  EXPECT_NEAR(median(spacing), 48, 1) << "underruns " << a.outputRenderer()->underrun_count();
  EXPECT_NEAR(median(level_l), want, 0.01f);
  EXPECT_NEAR(median(level_r), want, 0.01f);
  EXPECT_NEAR(peak_l, want, 0.01f);
}

TEST_F(AudioIOPulseTest, SwitchesDevicesAndSurvivesASinkUnloadedAndLoadedAgain) {
  NullSink first("first");
  NullSink second("second");
  TamborilAudioIO& a = make();
  a.setPreferredOutputUID(first.name());
  a.setPreferredInputUID(first.monitor());
  ASSERT_TRUE(a.setup());
  EXPECT_EQ(a.currentDeviceUID(false), first.name());

  // Selection by id.
  uint32_t second_out = 0, second_in = 0;
  for (const auto& d : a.outputDevices())
    if (d["name"] == second.name()) second_out = d["id"];
  for (const auto& d : a.inputDevices())
    if (d["name"] == "Monitor of " + second.name()) second_in = d["id"];
  ASSERT_NE(second_out, 0u);
  ASSERT_NE(second_in, 0u);
  a.setOutputDevice(second_out);
  a.setInputDevice(second_in);
  EXPECT_EQ(a.currentDeviceUID(false), second.name());
  EXPECT_EQ(a.currentDeviceUID(true), second.monitor());
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputRunning());

  // The selected sink goes away: both sides fall back to the defaults.
  ::testing::internal::CaptureStderr();
  second.unload();
  queue.run_until(
      [&] {
        return a.currentDeviceUID(false) != second.name() && a.inputDeviceID() != 0 &&
               a.currentDeviceUID(true) != second.monitor() && handler_calls > 0;
      },
      20000);
  // Let the rest of the burst arrive, then handle whatever has arrived
  // (however few turns the loop got meanwhile), so that none of it is left
  // for the sink's return below.
  queue.run_until([] { return false; }, 300);
  queue.drain();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(a.currentDeviceUID(false), second.name());
  EXPECT_NE(a.currentDeviceUID(true), second.monitor());
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputRunning());
  EXPECT_GT(handler_calls, 0);
  EXPECT_NE(log.find("not found; using the system default."), std::string::npos) << log;

  // It comes back under the same name (a new index): both sides return to it.
  ::testing::internal::CaptureStderr();
  second.load();
  queue.run_until(
      [&] { return a.currentDeviceUID(false) == second.name() && a.currentDeviceUID(true) == second.monitor(); },
      20000);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.currentDeviceUID(false), second.name());
  EXPECT_EQ(a.currentDeviceUID(true), second.monitor());
  EXPECT_NE(log.find("; rebuilding the output chain."), std::string::npos) << log;
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputRunning());
}

TEST_F(AudioIOPulseTest, WithoutPreferencesTheDefaultsAreUsed) {
  TamborilAudioIO& a = make();
  PulseBackend probe;
  ASSERT_TRUE(probe.ensure_connected());
  ASSERT_TRUE(a.setup());
  EXPECT_EQ(a.currentDeviceUID(false), probe.default_device_uid(false));
  EXPECT_EQ(a.currentDeviceUID(true), probe.default_device_uid(true));
  a.pause();
  EXPECT_FALSE(a.isOutputRunning());
  a.start();
  EXPECT_TRUE(a.isOutputRunning());
}

// With no server to talk to there are no devices; set-up reports the
// missing server (and keeps trying it), and the capture side stays without
// a device.
TEST(AudioIOWithoutServer, NoDevicesAndACleanFailure) {
  tamboril::testing::TempDir dir;
  setenv("PULSE_SERVER", ("unix:" + dir.file("no-server")).c_str(), 1);
  PulseBackend backend;
  std::string error;
  EXPECT_FALSE(backend.ensure_connected(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(backend.list_devices(false).empty());
  EXPECT_TRUE(backend.list_devices(true).empty());
  EXPECT_EQ(backend.default_device_uid(false), "");

  TamborilProcessor processor;
  GMainContext* context = g_main_context_new();
  {
    platform::MainQueue queue{context};
    TamborilAudioIO a(&processor, std::make_shared<PulseBackend>(), &queue);
    AudioIOError failure;
    EXPECT_FALSE(a.setup(&failure));
    EXPECT_EQ(failure.message, "No connection to the sound server (" + error + ").");
    EXPECT_EQ(a.serverError(), error);
    EXPECT_TRUE(a.isReconnecting());
    EXPECT_FALSE(a.isOutputRunning());
    EXPECT_FALSE(a.isInputConfigured());
    EXPECT_EQ(a.outputDevices(), nlohmann::json::array());
    EXPECT_EQ(a.currentDevice(false), 0u);
    EXPECT_EQ(a.bufferSize(), 0);
    a.start();
    a.pause();
    a.stop();
  }
  g_main_context_unref(context);
}

}  // namespace
}  // namespace tamboril::audio
