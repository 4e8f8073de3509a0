// The render and capture paths under the real-time checker on a real
// PulseAudio server (the one scripts/with-services starts): the audio I/O
// object plays into a null sink of the test's own and records its monitor,
// at 48 kHz and at 44.1 kHz (the monitor then goes through the converter),
// while the main thread pauses and starts the audio, a calibration runs
// through the loopback and the playback stream is moved to another sink.
// The checker watches our code on the client library's callback threads
// (rendering, capture, change reports), not the library's own stream calls
// around it. Skipped without a server (PULSE_SERVER unset). A server that
// dies under playing streams and comes back is tried on a daemon of the
// test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "audio/audio_io.h"
#include "audio/pulse_backend.h"
#include "audio/pulse_null_sink.h"
#include "platform/main_queue.h"
#include "processor/tamboril_processor.h"
#include "realtime_guard.h"
#include "ring_feeder.h"
#include "support/private_pulse_server.h"
#include "support/services.h"

namespace tamboril::audio {
namespace {

using calibration::CalibrationMode;
using tamboril::testing::RealtimeGuard;
using testing::NullSink;
using testing::run_command;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The index of the server's playback stream named "Tamboril playback", or
// an empty text.
std::string playback_stream_index() {
  std::istringstream lines(run_command("pactl list sink-inputs"));
  std::string line, index;
  while (std::getline(lines, line)) {
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    if (line.find("media.name = \"Tamboril playback\"") != std::string::npos) return index;
  }
  return "";
}

class AudioRealtimePulseTest : public ::testing::TestWithParam<int> {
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

  TamborilProcessor processor;
  GMainContext* context = g_main_context_new();
  platform::MainQueue queue{context};
  std::unique_ptr<TamborilAudioIO> io;
};

TEST_P(AudioRealtimePulseTest, CallbacksNeitherAllocateNorLock) {
  const int rate = GetParam();
  NullSink sink("rt" + std::to_string(rate), 2, rate);
  NullSink other("rt_other" + std::to_string(rate), 2, 48000);
  // The server would switch an idle sink to the rate of our 48 kHz playback
  // stream; a recording of its monitor that is already running keeps it at
  // its own rate.
  auto backend = std::make_shared<PulseBackend>();
  ASSERT_TRUE(backend->ensure_connected());
  std::unique_ptr<InputStream> holder;
  for (const DeviceInfo& d : backend->list_devices(true)) {
    if (d.uid != sink.monitor()) continue;
    std::string error;
    holder = backend->open_input(
        d, [](const float*, std::uint32_t, std::uint64_t) {}, &error);
    ASSERT_TRUE(holder && holder->start(&error)) << error;
  }
  ASSERT_TRUE(holder);
  io = std::make_unique<TamborilAudioIO>(&processor, backend, &queue);
  io->setPreferredOutputUID(sink.name());
  io->setPreferredInputUID(sink.monitor());
  ::testing::internal::CaptureStderr();
  const bool set_up = io->setup();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(set_up) << log;
  ASSERT_TRUE(io->isInputRunning());
  ASSERT_EQ(io->inputSampleRate(), static_cast<double>(rate)) << log;
  ASSERT_EQ(io->inputChain()->has_converter(), rate != 48000);

  RingFeeder feeder(processor, std::chrono::milliseconds(2));
  auto record_seconds = [&](double seconds) {
    const uint64_t target = feeder.recorded() + static_cast<uint64_t>(seconds * 48000.0);
    return wait_for([&] { return feeder.recorded() >= target; });
  };

  // Warm-up: an idle null sink may take up to its full block before audio
  // flows; then a further half second.
  ASSERT_TRUE(record_seconds(0.5));
  RealtimeGuard guard;
  guard.allow_calibration_lock(processor.calibration_engine_);

  // Pause and play: the chain is disabled and enabled again, and the input
  // thread resets the converter before its next chunk.
  for (int i = 0; i < 2; ++i) {
    io->pause();
    io->start();
    ASSERT_TRUE(record_seconds(0.2));
  }
  ASSERT_TRUE(processor.calibration_engine_.start(CalibrationMode::Sweep, 5.0, 2.0f, 0.0, 32.0));
  EXPECT_TRUE(wait_for([&] { return calibration::is_resting(processor.calibration_engine_.state_.load()); }));
  ASSERT_TRUE(record_seconds(0.2));

  // The server moves the playback stream: the output thread reports it, and
  // the main queue answers with a playback stream of its own on the
  // preferred sink. Reports of other changes (the sinks' states) may come
  // meanwhile: only the new stream shows that the move report was handled.
  queue.drain();
  const std::string stream = playback_stream_index();
  ASSERT_FALSE(stream.empty());
  run_command("pactl move-sink-input " + stream + " " + other.name());
  EXPECT_TRUE(wait_for([&] {
    queue.drain();
    const std::string now = playback_stream_index();
    return !now.empty() && now != stream;
  }));
  guard.disarm();
  feeder.stop();
  io->stop();

  EXPECT_EQ(guard.total(), 0u) << guard.report();
}

// The server dies under the playing streams and an equal one starts on the
// same socket: the failure reports of the streams, the reconnection on the
// main queue and the streams opened anew leave the callbacks free of
// allocations and locks, and the loopback flows again.
TEST(AudioRealtimeServerRestart, CallbacksNeitherAllocateNorLockThroughARestart) {
  TAMBORIL_NEED_SERVICE(tamboril::testing::PrivatePulseServer::installed(), "pulseaudio is not installed");
  tamboril::testing::PrivatePulseServer server;
  ASSERT_TRUE(server.start());
  tamboril::testing::UsePulseServer address(server.address());
  TamborilProcessor processor;
  processor.ring_L_.set_virtual_capacity(4096);
  processor.ring_R_.set_virtual_capacity(4096);
  processor.ring_mic_L_.set_virtual_capacity(8192);
  processor.ring_mic_R_.set_virtual_capacity(8192);
  GMainContext* context = g_main_context_new();
  {
    platform::MainQueue queue{context};
    TamborilAudioIO io(&processor, std::make_shared<PulseBackend>(), &queue);
    io.setPreferredOutputUID("tamboril_null");
    io.setPreferredInputUID("tamboril_null.monitor");
    ::testing::internal::CaptureStderr();
    const bool set_up = io.setup();
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(set_up) << log;

    RingFeeder feeder(processor, std::chrono::milliseconds(2));
    auto flows = [&] {
      const uint64_t target = feeder.recorded() + 24000;
      return wait_for([&] { return feeder.recorded() >= target; });
    };
    ASSERT_TRUE(flows());
    RealtimeGuard guard;

    ::testing::internal::CaptureStderr();
    server.kill();
    queue.run_until([&] { return !io.serverError().empty(); }, 10000);
    const bool away = !io.serverError().empty();
    const bool restarted = server.start();
    queue.run_until([&] { return !io.isReconnecting(); }, 10000);
    log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(away) << log;
    ASSERT_TRUE(restarted);
    ASSERT_FALSE(io.isReconnecting()) << log;
    EXPECT_TRUE(io.isOutputRunning());
    EXPECT_TRUE(io.isInputRunning());
    EXPECT_TRUE(flows());
    guard.disarm();
    feeder.stop();
    io.stop();
    EXPECT_EQ(guard.total(), 0u) << guard.report();
  }
  g_main_context_unref(context);
}

INSTANTIATE_TEST_SUITE_P(InputRates, AudioRealtimePulseTest, ::testing::Values(48000, 44100),
                         [](const ::testing::TestParamInfo<int>& rate) {
                           return rate.param == 48000 ? "Capture48k" : "Capture44k1";
                         });

}  // namespace
}  // namespace tamboril::audio
