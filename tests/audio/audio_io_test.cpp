// The audio I/O object over the in-process fake backend: set-up, play
// state, rendering and capture through the processor's rings, device lists
// and selection, latencies and the handling of device changes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "audio/audio_io.h"
#include "audio/device_backend_fake.h"
#include "platform/main_queue.h"
#include "processor/tamboril_processor.h"

namespace tamboril::audio {
namespace {

using testing::FakeBackend;

class AudioIOTest : public ::testing::Test {
 protected:
  AudioIOTest() { populate(*backend); }
  static void populate(FakeBackend& b) {
    b.outputs = {{1, "speakers", "Speakers", 2, 48000.0}, {2, "hdmi", "HDMI", 8, 48000.0}};
    b.inputs = {{1, "mic", "Microphone", 1, 48000.0},
                {3, "usb", "USB Interface", 4, 44100.0},
                {5, "speakers.monitor", "Monitor of Speakers", 2, 48000.0}};
    b.default_output = "speakers";
    b.default_input = "mic";
  }
  ~AudioIOTest() override {
    io.reset();
    g_main_context_unref(context);
  }

  TamborilAudioIO& make() {
    io = std::make_unique<TamborilAudioIO>(&processor, backend, &queue);
    io->setDevicesChangedHandler([this] { ++handler_calls; });
    return *io;
  }
  // Runs the main queue and returns what the log got meanwhile.
  std::string drain() {
    ::testing::internal::CaptureStderr();
    queue.drain();
    return ::testing::internal::GetCapturedStderr();
  }

  TamborilProcessor processor;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  GMainContext* context = g_main_context_new();
  platform::MainQueue queue{context};
  std::unique_ptr<TamborilAudioIO> io;
  int handler_calls = 0;
};

TEST_F(AudioIOTest, SetupWhilePausedBuildsBothChainsAndStartsNeither) {
  processor.paused_ = true;
  TamborilAudioIO& a = make();
  EXPECT_FALSE(a.isSetUp());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(a.setup());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[tamboril] Microphone authorization status: 3"), std::string::npos);
  EXPECT_NE(log.find("[tamboril] Bound output device 1: ok"), std::string::npos);
  EXPECT_NE(log.find("[tamboril] Bound input device 1: ok"), std::string::npos);
  EXPECT_TRUE(a.isSetUp());
  EXPECT_FALSE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputConfigured());
  EXPECT_FALSE(a.isInputRunning());  // the capture runs for the meters, but feeds nothing
  EXPECT_EQ(backend->output_opens, 1);
  EXPECT_EQ(backend->input_opens, 1);
  EXPECT_TRUE(a.setup());  // the second call builds nothing
  EXPECT_EQ(backend->output_opens, 1);
  EXPECT_EQ(backend->input_opens, 1);
}

TEST_F(AudioIOTest, PlaysTheOutputRingsAndFeedsTheMicrophoneRings) {
  processor.volume_ = 0.5f;
  TamborilAudioIO& a = make();
  ASSERT_TRUE(a.setup());
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputRunning());

  std::vector<float> l(256), r(256);
  for (int i = 0; i < 256; ++i) {
    l[i] = 0.001f * i;
    r[i] = -0.001f * i;
  }
  processor.ring_L_.push(l.data(), 256);
  processor.ring_R_.push(r.data(), 256);
  std::vector<float> out_l(256), out_r(256);
  backend->output->render(out_l.data(), out_r.data(), 256, 1);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(out_l[i], l[i] * 0.5f);
    ASSERT_EQ(out_r[i], r[i] * 0.5f);
  }

  // A one-channel microphone feeds both rings with its only channel.
  std::vector<float> mono(300);
  for (int i = 0; i < 300; ++i) mono[i] = 0.002f * i;
  backend->input->capture(mono.data(), 300, 1);
  std::vector<float> mic_l(300), mic_r(300);
  ASSERT_EQ(processor.ring_mic_L_.pop(mic_l.data(), 300), 300u);
  ASSERT_EQ(processor.ring_mic_R_.pop(mic_r.data(), 300), 300u);
  EXPECT_EQ(mic_l, mono);
  EXPECT_EQ(mic_r, mono);
}

TEST_F(AudioIOTest, PauseKeepsTheMetersLiveAndTheRingsDry) {
  TamborilAudioIO& a = make();
  ASSERT_TRUE(a.setup());
  a.pause();
  EXPECT_FALSE(a.isOutputRunning());
  EXPECT_FALSE(a.isInputRunning());
  ASSERT_NE(backend->input, nullptr);
  EXPECT_TRUE(backend->input->is_running);
  std::vector<float> mono = {0.2f, -0.6f, 0.1f};
  backend->input->capture(mono.data(), 3, 1);
  EXPECT_EQ(processor.ring_mic_L_.used(), 0u);
  float l = -1, r = -1;
  ASSERT_TRUE(a.takeInputPeak(&l, &r));
  EXPECT_EQ(l, 0.6f);
  EXPECT_EQ(r, 0.6f);
  ASSERT_TRUE(a.takeInputPeak(&l, &r));
  EXPECT_EQ(l, 0.0f);
  a.start();
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputRunning());
}

TEST_F(AudioIOTest, FileModeStopsTheCapture) {
  processor.config_.input_file_path = "/some/input.wav";
  TamborilAudioIO& a = make();
  ASSERT_TRUE(a.setup());
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputConfigured());
  EXPECT_FALSE(backend->input->is_running);
  float l = 42, r = 43;
  EXPECT_FALSE(a.takeInputPeak(&l, &r));
  EXPECT_EQ(l, 42);
  EXPECT_EQ(r, 43);
  a.pause();
  a.start();
  EXPECT_FALSE(backend->input->is_running);
}

TEST_F(AudioIOTest, NoOutputDeviceFailsAndADeviceThatAppearsIsTakenIntoUse) {
  backend->outputs.clear();
  backend->default_output.clear();
  TamborilAudioIO& a = make();
  AudioIOError error;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(a.setup(&error));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[tamboril] No usable audio output (0 channels / 0 Hz)."), std::string::npos);
  EXPECT_EQ(error.domain, "Tamboril");
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.message, "No usable audio output device.");
  EXPECT_TRUE(a.isSetUp());
  EXPECT_TRUE(a.isInputConfigured());

  backend->outputs = {{4, "usbout", "USB Out", 2, 44100.0}};
  backend->default_output = "usbout";
  backend->fire(DeviceChange::Hardware, 4);
  const std::string log2 = drain();
  EXPECT_NE(log2.find("[tamboril] Hardware output device changed to 4; rebuilding the output chain."),
            std::string::npos);
  ASSERT_NE(backend->output, nullptr);
  EXPECT_EQ(backend->output->device.uid, "usbout");
  EXPECT_EQ(handler_calls, 1);
}

TEST_F(AudioIOTest, DeviceListsAndSelection) {
  TamborilAudioIO& a = make();
  ASSERT_TRUE(a.setup());
  EXPECT_EQ(a.outputDevices(), nlohmann::json::parse(R"([
    {"id": 1, "name": "Speakers", "channels": 2, "selected": true},
    {"id": 2, "name": "HDMI", "channels": 8, "selected": false}])"));
  EXPECT_EQ(a.inputDevices(), nlohmann::json::parse(R"([
    {"id": 1, "name": "Microphone", "channels": 1, "selected": true},
    {"id": 3, "name": "USB Interface", "channels": 4, "selected": false},
    {"id": 5, "name": "Monitor of Speakers", "channels": 2, "selected": false}])"));

  a.setOutputDevice(2);
  EXPECT_EQ(a.preferredOutputUID(), "hdmi");
  EXPECT_EQ(a.currentDevice(false), 2u);
  EXPECT_EQ(a.currentDeviceUID(false), "hdmi");
  EXPECT_TRUE(a.isOutputRunning());  // it was running, so the rebuilt chain runs
  EXPECT_EQ(backend->output_opens, 2);

  ::testing::internal::CaptureStderr();
  a.setInputDevice(3);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[tamboril] Resampling input 44100 Hz -> 48000 Hz."), std::string::npos);
  EXPECT_EQ(a.currentDeviceUID(true), "usb");
  EXPECT_TRUE(a.inputChain()->has_converter());
  EXPECT_TRUE(a.isInputRunning());

  a.setInputDevice(5);  // a monitor source is an input like any other
  EXPECT_EQ(a.currentDeviceUID(true), "speakers.monitor");
  a.setInputDevice(0);  // back to the default
  EXPECT_EQ(a.preferredInputUID(), "");
  EXPECT_EQ(a.currentDeviceUID(true), "mic");
  EXPECT_EQ(handler_calls, 0);  // the setters never call the handler
}

TEST_F(AudioIOTest, SavedDevicesThatAreMissingFallBackToTheDefaults) {
  TamborilAudioIO& a = make();
  a.setPreferredOutputUID("gone-out");
  a.setPreferredInputUID("gone-in");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(a.setup());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[tamboril] Saved output device gone-out not found; using the system default."),
            std::string::npos);
  EXPECT_NE(log.find("[tamboril] Saved input device gone-in not found; using the system default."), std::string::npos);
  EXPECT_EQ(a.currentDeviceUID(false), "speakers");
  EXPECT_EQ(a.currentDeviceUID(true), "mic");

  // The preferred devices come back (new ids): both sides rebind to them.
  backend->outputs.push_back({9, "gone-out", "Back Out", 2, 48000.0});
  backend->inputs.push_back({11, "gone-in", "Back In", 2, 48000.0});
  backend->fire(DeviceChange::Hardware, 9);
  const std::string log2 = drain();
  EXPECT_NE(log2.find("[tamboril] Hardware input device changed to 11; rebuilding the input chain."),
            std::string::npos);
  EXPECT_NE(log2.find("[tamboril] Hardware output device changed to 9; rebuilding the output chain."),
            std::string::npos);
  EXPECT_EQ(a.currentDevice(false), 9u);
  EXPECT_EQ(a.currentDevice(true), 11u);
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputRunning());
  EXPECT_EQ(handler_calls, 1);
}

TEST_F(AudioIOTest, InputDeviceNotificationsAreCoalescedAndJudged) {
  TamborilAudioIO& a = make();
  ASSERT_TRUE(a.setup());
  ASSERT_EQ(a.observedInputDevice(), 1u);

  // A burst of three notifications: one handling, nothing rebuilt.
  for (int i = 0; i < 3; ++i) backend->fire(DeviceChange::InputDevice, 1);
  std::string log = drain();
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(backend->input_opens, 1);
  EXPECT_EQ(log.find("rebuilding"), std::string::npos);

  // Notifications about another device are not for us.
  backend->fire(DeviceChange::InputDevice, 3);
  drain();
  EXPECT_EQ(handler_calls, 1);

  // 48,000.4 Hz is the same rate: latencies only.
  backend->inputs[0].rate = 48000.4;
  backend->fire(DeviceChange::InputDevice, 1);
  drain();
  EXPECT_EQ(handler_calls, 2);
  EXPECT_EQ(backend->input_opens, 1);

  // 44.1 kHz: one rebuild with a converter, then the handler.
  backend->inputs[0].rate = 44100.0;
  backend->fire(DeviceChange::InputDevice, 1);
  backend->fire(DeviceChange::InputDevice, 1);
  log = drain();
  EXPECT_NE(log.find("[tamboril] Input configuration changed; rebuilding the input chain."), std::string::npos);
  EXPECT_NE(log.find("[tamboril] Resampling input 44100 Hz -> 48000 Hz."), std::string::npos);
  EXPECT_EQ(backend->input_opens, 2);
  EXPECT_EQ(handler_calls, 3);
  EXPECT_TRUE(a.inputChain()->has_converter());
  EXPECT_EQ(a.inputSampleRate(), 44100.0);

  // The device goes away: the default takes over.
  a.setInputDevice(3);
  backend->remove(backend->inputs, "usb");
  backend->fire(DeviceChange::InputDevice, 3);
  log = drain();
  EXPECT_NE(log.find("[tamboril] Saved input device usb not found; using the system default."), std::string::npos);
  EXPECT_EQ(a.currentDeviceUID(true), "mic");
}

TEST_F(AudioIOTest, OutputConfigurationChangeRebuildsTheOutput) {
  TamborilAudioIO& a = make();
  ASSERT_TRUE(a.setup());
  backend->output->on_change();
  const std::string log = drain();
  EXPECT_NE(log.find("[tamboril] Output configuration changed; restarting output."), std::string::npos);
  EXPECT_EQ(backend->output_opens, 2);
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_EQ(handler_calls, 1);
}

// The sound server stops while playing on saved devices that are not the
// defaults: the streams go, the reason is kept, the handler hears it once,
// and reconnection attempts follow with doubling delays. The server comes
// back: the saved devices are bound again, output and capture run, and the
// rings play again.
TEST_F(AudioIOTest, ServerRestartWhilePlayingBindsTheSavedDevicesAgain) {
  TamborilAudioIO& a = make();
  a.setPreferredOutputUID("hdmi");
  a.setPreferredInputUID("usb");
  ASSERT_TRUE(a.setup());
  a.start();
  ASSERT_TRUE(a.isOutputRunning());
  backend->connect_times.clear();

  backend->stop_server();
  std::string log = drain();
  EXPECT_NE(log.find("[tamboril] Lost the connection to the sound server."), std::string::npos) << log;
  EXPECT_NE(log.find("[tamboril] The sound server does not answer (Connection refused); trying again."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Failed to connect the output chain"), std::string::npos) << log;
  EXPECT_EQ(a.serverError(), "Connection refused");
  EXPECT_TRUE(a.isReconnecting());
  EXPECT_EQ(backend->output, nullptr);
  EXPECT_EQ(backend->input, nullptr);
  EXPECT_FALSE(a.isOutputRunning());
  EXPECT_EQ(a.outputDevices(), nlohmann::json::array());
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(a.preferredOutputUID(), "hdmi");
  EXPECT_EQ(a.preferredInputUID(), "usb");

  // Attempts on the main queue, each one no sooner than its delay after
  // the one before: 100, 200, 400 ms, ...
  ::testing::internal::CaptureStderr();
  queue.run_until([&] { return backend->connect_times.size() >= 4; }, 5000);
  ::testing::internal::GetCapturedStderr();
  ASSERT_GE(backend->connect_times.size(), 4u);
  unsigned delay = TamborilAudioIO::kFirstReconnectDelayMs;
  for (size_t i = 1; i < 4; ++i, delay *= 2) {
    const auto gap = backend->connect_times[i] - backend->connect_times[i - 1];
    EXPECT_GE(gap, std::chrono::milliseconds(delay)) << "attempt " << i;
  }
  EXPECT_EQ(handler_calls, 1);  // the page hears of the loss once

  backend->start_server();
  ::testing::internal::CaptureStderr();
  queue.run_until([&] { return !a.isReconnecting(); }, 5000);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[tamboril] Connected to the sound server again; binding the devices."), std::string::npos) << log;
  EXPECT_EQ(a.serverError(), "");
  ASSERT_NE(backend->output, nullptr);
  ASSERT_NE(backend->input, nullptr);
  EXPECT_EQ(backend->output->device.uid, "hdmi");
  EXPECT_EQ(backend->input->device.uid, "usb");
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputRunning());
  EXPECT_EQ(handler_calls, 2);

  const float sample = 0.25f;
  processor.ring_L_.push(&sample, 1);
  processor.ring_R_.push(&sample, 1);
  float l = 0, r = 0;
  backend->output->render(&l, &r, 1, 1);
  EXPECT_EQ(l, sample);
  EXPECT_EQ(r, sample);
}

// Paused, on the default devices: the server comes back with another
// default output, which is taken; play pressed while the server was away
// starts the output once it answers.
TEST_F(AudioIOTest, ServerRestartWhilePausedKeepsThePlayStateAndTakesTheNewDefaults) {
  processor.paused_ = true;
  TamborilAudioIO& a = make();
  ASSERT_TRUE(a.setup());
  EXPECT_FALSE(a.isOutputRunning());
  backend->stop_server();
  drain();
  ASSERT_EQ(a.serverError(), "Connection refused");

  backend->default_output = "hdmi";
  backend->start_server();
  ::testing::internal::CaptureStderr();
  queue.run_until([&] { return !a.isReconnecting(); }, 5000);
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(backend->output, nullptr);
  EXPECT_EQ(backend->output->device.uid, "hdmi");
  EXPECT_FALSE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputConfigured());
  EXPECT_FALSE(a.isInputRunning());  // capture for the meters only

  backend->stop_server();
  drain();
  a.start();  // play while the server is away
  EXPECT_FALSE(a.isOutputRunning());
  backend->start_server();
  ::testing::internal::CaptureStderr();
  queue.run_until([&] { return !a.isReconnecting(); }, 5000);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputRunning());
}

// No server at set-up: set-up fails with the reason, and the chains are
// built once the server answers.
TEST_F(AudioIOTest, NoServerAtSetupConnectsWhenItAnswers) {
  backend->server_up = false;
  backend->is_connected = false;
  TamborilAudioIO& a = make();
  AudioIOError error;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(a.setup(&error));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error.domain, "PulseAudio");
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.message, "No connection to the sound server (Connection refused).");
  EXPECT_EQ(a.serverError(), "Connection refused");
  EXPECT_EQ(handler_calls, 0);

  backend->start_server();
  ::testing::internal::CaptureStderr();
  queue.run_until([&] { return !a.isReconnecting(); }, 5000);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.serverError(), "");
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputRunning());
  EXPECT_EQ(a.currentDeviceUID(false), "speakers");
  EXPECT_EQ(handler_calls, 1);
}

// A server that takes connections and never answers: set-up gives up on
// it at its bound, each attempt to reconnect is abandoned when its own
// bound passes and the next follows after the usual delay, and the attempt
// under way when the server comes to binds the devices. Only the latest
// attempt's outcome counts: a success of an earlier attempt that arrives
// late, and the timer of an earlier attempt that ended by itself, both
// arriving while a later attempt runs, leave that attempt alone.
TEST_F(AudioIOTest, AHungServerIsTriedAgainAfterEachAttemptsBound) {
  using std::chrono::milliseconds;
  backend->is_connected = false;
  backend->hung = true;
  TamborilAudioIO& a = make();
  AudioIOError error;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(a.setup(&error));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error.message, "No connection to the sound server (Timeout).");
  EXPECT_NE(log.find("[tamboril] The sound server does not answer (Timeout); trying again."), std::string::npos) << log;
  EXPECT_EQ(a.serverError(), "Timeout");
  ASSERT_TRUE(a.isReconnecting());
  ASSERT_EQ(backend->connect_times.size(), 1u);  // set-up's own
  auto run_until = [&](const std::function<bool()>& done, unsigned ms) {
    ::testing::internal::CaptureStderr();
    queue.run_until(done, ms);
    ::testing::internal::GetCapturedStderr();
  };

  // Attempt 1 runs out of time; attempt 2 follows.
  run_until([&] { return backend->connect_times.size() >= 3; }, 3 * TamborilAudioIO::kConnectAttemptMs);
  ASSERT_EQ(backend->connect_times.size(), 3u);
  EXPECT_GE(backend->connect_times[2] - backend->connect_times[1],
            milliseconds(TamborilAudioIO::kConnectAttemptMs + TamborilAudioIO::kFirstReconnectDelayMs));
  EXPECT_EQ(backend->cancels, 1);
  EXPECT_EQ(handler_calls, 0);  // the page heard of it at set-up, as it reads the error then
  ASSERT_EQ(backend->attempts.size(), 2u);

  // Attempt 1's success, late: attempt 2 goes on.
  backend->attempts[0](true, {});
  drain();
  EXPECT_TRUE(a.isReconnecting());
  EXPECT_EQ(a.serverError(), "Timeout");
  EXPECT_EQ(a.currentDeviceUID(false), "");
  EXPECT_TRUE(backend->pending);
  EXPECT_EQ(backend->cancels, 1);

  // Attempt 2 is refused at once, long before its timer; attempt 3 follows
  // and is abandoned at its own bound, not at attempt 2's.
  DeviceBackend::ConnectFn refused = std::move(backend->pending);
  backend->pending = nullptr;
  refused(false, "Connection refused");
  run_until([&] { return backend->cancels >= 2; }, 3 * TamborilAudioIO::kConnectAttemptMs);
  ASSERT_EQ(backend->cancels, 2);
  ASSERT_EQ(backend->connect_times.size(), 4u);
  EXPECT_GE(backend->cancel_times[1] - backend->connect_times[3], milliseconds(TamborilAudioIO::kConnectAttemptMs));
  EXPECT_EQ(a.serverError(), "Timeout");  // the first reason stays

  // The server comes to during attempt 4.
  run_until([&] { return static_cast<bool>(backend->pending); }, 3 * TamborilAudioIO::kConnectAttemptMs);
  ASSERT_TRUE(backend->pending);
  backend->answer();
  run_until([&] { return !a.isReconnecting(); }, 5000);
  EXPECT_FALSE(a.isReconnecting());
  EXPECT_EQ(a.serverError(), "");
  EXPECT_EQ(a.currentDeviceUID(false), "speakers");
  EXPECT_TRUE(a.isOutputRunning());
  EXPECT_TRUE(a.isInputRunning());
  EXPECT_EQ(handler_calls, 1);

  // The timer of the attempt that succeeded finds it over.
  run_until([] { return false; }, TamborilAudioIO::kConnectAttemptMs + 200);
  EXPECT_FALSE(a.isReconnecting());
  EXPECT_EQ(backend->cancels, 2);
  EXPECT_EQ(a.serverError(), "");
}

// The server answers set-up's first call and stops answering within
// set-up: at its first query, at the opening of the output stream, or of
// the input stream. The loss, reported before set-up listens for changes,
// is not missed: set-up reports the server gone, keeps no stream of it,
// and the app connects again and plays once the server answers.
TEST_F(AudioIOTest, AServerLostDuringSetUpIsConnectedAgain) {
  using HangAt = FakeBackend::HangAt;
  for (HangAt where : {HangAt::FirstQuery, HangAt::OutputOpen, HangAt::InputOpen}) {
    SCOPED_TRACE(static_cast<int>(where));
    io.reset();
    backend = std::make_shared<FakeBackend>();
    populate(*backend);
    backend->hang_at = where;
    TamborilAudioIO& a = make();
    AudioIOError error;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(a.setup(&error));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(backend->hang_at, HangAt::Nowhere);  // the server did stop there
    EXPECT_EQ(error.message, "No connection to the sound server (connection lost).");
    EXPECT_NE(log.find("[tamboril] Lost the connection to the sound server."), std::string::npos) << log;
    EXPECT_EQ(a.serverError(), "connection lost");
    EXPECT_TRUE(a.isReconnecting());
    EXPECT_EQ(backend->output, nullptr);
    EXPECT_EQ(backend->input, nullptr);

    backend->answer();
    ::testing::internal::CaptureStderr();
    queue.run_until([&] { return !a.isReconnecting(); }, 5000);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[tamboril] Connected to the sound server again; binding the devices."), std::string::npos)
        << log;
    EXPECT_EQ(a.serverError(), "");
    EXPECT_EQ(a.currentDeviceUID(false), "speakers");
    EXPECT_EQ(a.currentDeviceUID(true), "mic");
    ASSERT_TRUE(a.isOutputRunning());
    EXPECT_TRUE(a.isInputRunning());
    const float sample = 0.5f;
    processor.ring_L_.push(&sample, 1);
    processor.ring_R_.push(&sample, 1);
    float l = 0, r = 0;
    ASSERT_NE(backend->output, nullptr);
    backend->output->render(&l, &r, 1, 1);
    EXPECT_EQ(l, sample);
    EXPECT_EQ(r, sample);
  }
}

TEST_F(AudioIOTest, NotificationsAfterStopOrDestructionDoNothing) {
  TamborilAudioIO& a = make();
  ASSERT_TRUE(a.setup());
  DeviceBackend::ChangeFn listener = backend->listener;
  a.stop();
  EXPECT_FALSE(backend->listener);
  EXPECT_FALSE(a.isOutputRunning());
  EXPECT_FALSE(a.isInputConfigured());
  io.reset();
  listener(DeviceChange::Hardware, 0);
  listener(DeviceChange::InputDevice, 1);
  listener(DeviceChange::ServerLost, 0);
  EXPECT_EQ(queue.drain(), 3u);
  EXPECT_EQ(handler_calls, 0);
}

// Stopping (at shutdown) ends the reconnection attempts, and so does
// destruction with one scheduled.
TEST_F(AudioIOTest, StopAndDestructionEndTheReconnection) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    backend->start_server();
    TamborilAudioIO& a = make();
    ASSERT_TRUE(a.setup());
    backend->stop_server();
    drain();
    ASSERT_TRUE(a.isReconnecting());
    if (destroy) {
      io.reset();
    } else {
      a.stop();
    }
    const size_t attempts = backend->connect_times.size();
    queue.run_until([] { return false; }, 400);
    EXPECT_EQ(backend->connect_times.size(), attempts);
  }
}

TEST_F(AudioIOTest, LatenciesAndBufferSize) {
  struct Case {
    std::uint32_t latency, safety, buffer;
    double rate, want_ms;
  };
  const Case cases[] = {{16, 32, 480, 48000.0, 11.0},
                        {16, 32, 480, 44100.0, 528.0 / 44.1},
                        {16, 32, 480, 0.0, 11.0},
                        {0, 0, 0, 48000.0, 0.0}};
  for (const Case& c : cases) EXPECT_NEAR(device_latency_ms(c.latency, c.safety, c.buffer, c.rate), c.want_ms, 1e-9);
  EXPECT_NEAR(device_latency_ms(16, 32, 480, 44100.0), 11.97, 0.005);

  backend->output_latency_frames = 960;
  backend->output_buffer_frames = 256;
  backend->input_latency_frames = 441;
  backend->input_buffer_frames = 512;
  TamborilAudioIO& a = make();
  EXPECT_EQ(a.inLatencyMs(), 0.0);  // nothing open yet
  EXPECT_EQ(a.outLatencyMs(), 0.0);
  a.setPreferredInputUID("usb");
  ASSERT_TRUE(a.setup());
  EXPECT_NEAR(a.outLatencyMs(), 20.0, 1e-9);
  EXPECT_NEAR(a.inLatencyMs(), (441.0 + 512.0) / 44.1, 1e-9);
  EXPECT_EQ(a.bufferSize(), 256);
}

}  // namespace
}  // namespace tamboril::audio
