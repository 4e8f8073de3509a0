// The sound server restarted, or hanging, under the application: a
// PulseAudio daemon of the test's own (two null sinks, both "Null Output")
// is killed and an equal one started on the same socket, or stopped by a
// signal (it then takes connections and answers nothing) and continued.
// The page shows the "audioDevice" error while the server is away and keeps
// answering: a round trip through it (a script line through the test
// driver, then its console.log on standard error) takes less than a second
// throughout. Once the server answers, the application binds its saved
// devices again (not the server's default) and is heard on the saved
// sink's monitor within 3 s, and the error is gone. The page lists the two
// sinks under names that tell them apart, the same on both daemons. It
// times the return of the sound, so it runs alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "e2e_support.h"
#include "support/private_pulse_server.h"
#include "support/services.h"

namespace tamboril::app::testing {
namespace {

using tamboril::testing::PrivatePulseServer;

constexpr double kAudible = 0.01;  // full scale 1

class AudioServerRestartTest : public EndToEndTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"pulseaudio", "pactl", "parec", "Xvfb", "xdotool"})
      TAMBORIL_NEED_SERVICE(haveTool(tool), tool << " is not installed");
    ASSERT_TRUE(server_.start()) << "the test's sound server did not start";
    // The application, parec and pactl all talk to it.
    ::setenv("PULSE_SERVER", server_.address().c_str(), 1);
    EndToEndTest::SetUp();
  }

  // The names of a device list, sorted, and the name of its selected entry.
  static std::vector<std::string> names(const json& devices) {
    std::vector<std::string> out;
    if (!devices.is_array()) return out;
    for (const json& d : devices) out.push_back(d.value("name", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string selected(const json& devices) {
    if (!devices.is_array()) return "";
    for (const json& d : devices)
      if (d.value("selected", false)) return d.value("name", "");
    return "";
  }
  // The page's device lists: the twins told apart, the saved ones in use.
  // They may be pushed after what the test saw last (the model's start, the
  // error's end): each is waited for.
  void expectTwinLists() {
    const auto twins = [](const std::vector<std::string>& all, const std::string& chosen) {
      return [=](const json& devices) { return names(devices) == all && selected(devices) == chosen; };
    };
    const json outputs = waitForLatestState(
        "outputDevices", twins({"Null Output (decoy)", "Null Output (tamboril_null)"}, "Null Output (tamboril_null)"));
    const json inputs = waitForLatestState(
        "inputDevices", twins({"Monitor of Null Output (decoy)", "Monitor of Null Output (tamboril_null)"},
                              "Monitor of Null Output (tamboril_null)"));
    EXPECT_EQ(names(outputs), (std::vector<std::string>{"Null Output (decoy)", "Null Output (tamboril_null)"}))
        << outputs;
    EXPECT_EQ(selected(outputs), "Null Output (tamboril_null)") << outputs;
    EXPECT_EQ(names(inputs),
              (std::vector<std::string>{"Monitor of Null Output (decoy)", "Monitor of Null Output (tamboril_null)"}))
        << inputs;
    EXPECT_EQ(selected(inputs), "Monitor of Null Output (tamboril_null)") << inputs;
  }
  static bool audioDeviceError(const json& s) {
    return s.contains("errors") && s["errors"].is_object() && s["errors"].contains("audioDevice");
  }
  // The texts of the page's error banners.
  json errorBanners() {
    return value("Array.from(document.querySelectorAll('#error-banners .banner.error')).map((b) => b.textContent)");
  }

  // Round trips through the page, one after another, for `span`; the
  // slowest of them (a minute when one went unanswered).
  std::chrono::milliseconds slowestRoundTrip(std::chrono::milliseconds span) {
    std::chrono::milliseconds slowest{0};
    int answered = 0;
    const auto end = std::chrono::steady_clock::now() + span;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (value(std::to_string(i)) != json(i)) return kStepBound;
      slowest = std::max(slowest,
                         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
      ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cout << answered << " round trips, the slowest " << slowest.count() << " ms\n";
    return slowest;
  }

  // A recording of the saved sink's monitor from now on.
  std::unique_ptr<MonitorRecording> recordSink() {
    std::filesystem::create_directories(home_ / "after");
    return std::make_unique<MonitorRecording>("tamboril_null.monitor", home_ / "after");
  }

  // Expects the first sound on `recording` within 3 s of `since` (`what`
  // happened then). A fresh sink's monitor delivers its first data only
  // after the idle null sink's first block (up to 2 s), all at once: the
  // recording dates the onset itself, as the audio recorded after it lies
  // that long before the moment it was found.
  void expectSoundWithinThreeSeconds(const MonitorRecording& recording, std::chrono::steady_clock::time_point since,
                                     const std::string& what) {
    std::optional<double> onset_s;
    pollUntil(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          const size_t recorded = recording.frames();
          const std::optional<size_t> onset = recording.firstAtLeast(kAudible);
          if (onset) {
            const double later = *onset < recorded ? double(recorded - *onset) / MonitorRecording::kRate : 0.0;
            onset_s = std::chrono::duration<double>(now - since).count() - later;
          }
          return onset_s.has_value() || !app_->running();
        },
        kStepBound);
    ASSERT_TRUE(onset_s) << "no sound after " << what << "\n" << log();
    std::cout << "sound " << *onset_s << " s after " << what << "\n";
    EXPECT_LE(*onset_s, 3.0) << "heard " << *onset_s << " s after " << what;
  }

  // Starts the application on the saved sink, plays with the silence
  // countdown off, and checks that it is heard.
  void startPlaying(const std::string& log_name) {
    seedSettings({{"Tamboril_OutputDeviceUID", "tamboril_null"}, {"Tamboril_InputDeviceUID", "tamboril_null.monitor"}});
    start(log_name);
    ASSERT_TRUE(waitForSlowState(modelRunning("zentra3_demo"), kStartBound)) << log();
    expectTwinLists();
    std::filesystem::create_directories(home_ / "before");
    MonitorRecording before("tamboril_null.monitor", home_ / "before");
    ASSERT_TRUE(pollUntil([&] { return before.frames() > MonitorRecording::kRate / 2; }, kStepBound))
        << "parec records nothing";
    step("e2e.set('#param-66', 0);");  // no silence countdown
    ASSERT_TRUE(waitForSlowState(paramIs("66", 0))) << log();
    markLog();
    const size_t at_play = before.frames();
    step("e2e.click('#play');");
    ASSERT_TRUE(waitForSlowState(playing(true))) << log();
    ASSERT_TRUE(pollUntil([&] { return before.firstAtLeast(kAudible, at_play).has_value(); }, kStepBound))
        << "no sound before the server went";
  }

  // The page shows that the server is not answering, with no devices.
  void expectServerErrorShown() {
    const auto away = waitForSlowState(audioDeviceError, kStepBound);
    ASSERT_TRUE(away) << log();
    EXPECT_NE((*away)["errors"]["audioDevice"].get<std::string>().find("sound server"), std::string::npos) << *away;
    EXPECT_EQ(latestState("outputDevices"), json::array());
    const json shown = errorBanners();
    ASSERT_TRUE(shown.is_array() && shown.size() == 1) << shown;
    EXPECT_NE(shown[0].get<std::string>().find("The sound server is not answering"), std::string::npos) << shown;
  }

  // The server answers again: the error goes, the saved devices are in use
  // and it plays.
  void expectServerBack() {
    ASSERT_TRUE(waitForSlowState([](const json& s) { return !audioDeviceError(s); }, kStepBound)) << log();
    EXPECT_EQ(currentState().value("isPlaying", false), true);
    EXPECT_EQ(errorBanners(), json::array());
    expectTwinLists();
    EXPECT_EQ(settingsFile().value("Tamboril_OutputDeviceUID", ""), "tamboril_null");
    EXPECT_EQ(settingsFile().value("Tamboril_InputDeviceUID", ""), "tamboril_null.monitor");
  }

  // "decoy" is loaded first: it is the server's default sink.
  PrivatePulseServer server_{{"decoy"}};
};

TEST_F(AudioServerRestartTest, PlaysAgainWithinThreeSecondsOfAnEqualServerOnTheSameSocket) {
  startPlaying("e2e-server-restart.log");

  // The server dies: the error shows, the lists empty, the play state stays.
  markLog();
  server_.kill();
  expectServerErrorShown();
  EXPECT_EQ(currentState().value("isPlaying", false), true);

  // An equal server on the same socket.
  markLog();
  ASSERT_TRUE(server_.start()) << "the second sound server did not start";
  const auto answered = std::chrono::steady_clock::now();
  const auto after = recordSink();
  EXPECT_EQ(shellOutput("pactl get-default-sink"), "decoy");  // the saved sink is not the default
  ASSERT_NO_FATAL_FAILURE(expectSoundWithinThreeSeconds(*after, answered, "the new server answered"));
  expectServerBack();

  quitWithCtrlQ();
  expectNoPageErrors();
}

// Started while the server hangs: the page comes at once and stays usable,
// the error shows; once the server goes on, Play is heard within 3 s.
TEST_F(AudioServerRestartTest, StartedWhileTheServerHangsThePageAnswersAndPlaysOnceItGoesOn) {
  seedSettings({{"Tamboril_OutputDeviceUID", "tamboril_null"}, {"Tamboril_InputDeviceUID", "tamboril_null.monitor"}});
  server_.stop();
  const auto launched = std::chrono::steady_clock::now();
  start("e2e-server-hung-at-start.log");
  const auto page_after = std::chrono::steady_clock::now() - launched;
  std::cout << "the page came after " << std::chrono::duration<double>(page_after).count() << " s\n";
  EXPECT_LE(page_after, std::chrono::seconds(5));
  EXPECT_LT(slowestRoundTrip(std::chrono::seconds(8)), std::chrono::seconds(1));
  expectServerErrorShown();
  EXPECT_EQ(latestState("inputDevices"), json::array());

  // The page works meanwhile: the model loads, a control takes its value.
  ASSERT_TRUE(waitForSlowState(modelRunning("zentra3_demo"), kStartBound)) << log();
  step("e2e.set('#param-66', 0);");  // no silence countdown
  ASSERT_TRUE(waitForSlowState(paramIs("66", 0))) << log();

  markLog();
  server_.resume();
  const auto after = recordSink();
  const auto pressed = std::chrono::steady_clock::now();
  step("e2e.click('#play');");
  ASSERT_NO_FATAL_FAILURE(expectSoundWithinThreeSeconds(*after, pressed, "Play"));
  expectServerBack();

  quitWithCtrlQ();
  expectNoPageErrors();
}

// The server dies, and the equal one started on its socket hangs before it
// ever answers: the page keeps answering through the attempts on it, and
// sound is back within 3 s of the server going on.
TEST_F(AudioServerRestartTest, AServerRestartedHungIsWaitedForWithoutHoldingThePage) {
  startPlaying("e2e-server-restart-hung.log");
  markLog();
  server_.kill();
  expectServerErrorShown();
  ASSERT_TRUE(server_.start_hung()) << "the second sound server did not start";
  // Long enough for an attempt on it to run out of time and the next to begin.
  EXPECT_LT(slowestRoundTrip(std::chrono::seconds(6)), std::chrono::seconds(1));
  EXPECT_TRUE(audioDeviceError(currentState())) << currentState();

  markLog();
  server_.resume();
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(pollUntil([&] { return server_.answers(); }, kStepBound)) << "the second server does not answer";
  const auto after = recordSink();
  ASSERT_NO_FATAL_FAILURE(expectSoundWithinThreeSeconds(*after, answered, "the server went on"));
  expectServerBack();

  quitWithCtrlQ();
  expectNoPageErrors();
}

// The connected server stops for 10 s while playing: the page keeps
// answering, and the sound comes back when the server goes on.
TEST_F(AudioServerRestartTest, AServerStoppedWhilePlayingHoldsNeitherThePageNorTheSoundAfter) {
  startPlaying("e2e-server-stopped.log");
  server_.stop();
  EXPECT_LT(slowestRoundTrip(std::chrono::seconds(10)), std::chrono::seconds(1));

  markLog();
  server_.resume();
  const auto resumed = std::chrono::steady_clock::now();
  const auto after = recordSink();
  ASSERT_NO_FATAL_FAILURE(expectSoundWithinThreeSeconds(*after, resumed, "the server went on"));
  // No error is left: one shown meanwhile goes with a push of its own,
  // which may come after the sound.
  if (audioDeviceError(currentState())) {
    EXPECT_TRUE(waitForSlowState([](const json& s) { return !audioDeviceError(s); })) << log();
  }
  expectTwinLists();

  quitWithCtrlQ();
  expectNoPageErrors();
}

// SIGTERM while no server answers ends the application cleanly.
TEST_F(AudioServerRestartTest, SigtermWhileTheServerHangsExitsCleanly) {
  server_.stop();
  start("e2e-server-hung-sigterm.log");
  expectServerErrorShown();
  app_->signal(SIGTERM);
  const auto status = app_->waitExit(std::chrono::seconds(10));
  ASSERT_TRUE(status) << "still running\n" << log();
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << log();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << log();
  EXPECT_EQ(occurrences(log(), "Tamboril: shutting down\n"), 1u) << log();
  closeDriver();
  server_.resume();
}

}  // namespace
}  // namespace tamboril::app::testing
