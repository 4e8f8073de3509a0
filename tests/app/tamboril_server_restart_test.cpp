// The sound server restarted under the playing application: a PulseAudio
// daemon of the test's own (two null sinks, both "Null Output") is killed
// and an equal one started on the same socket. The page shows the
// "audioDevice" error while the server is away; once the new daemon
// answers, the application binds its saved devices again (not the server's
// default) and is heard on the saved sink's monitor within 3 s, and the
// error is gone. The page lists the two sinks under names that tell them
// apart, the same on both daemons. It times the return of the sound, so it
// runs alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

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
    for (const json& d : devices) out.push_back(d.value("name", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string selected(const json& devices) {
    for (const json& d : devices)
      if (d.value("selected", false)) return d.value("name", "");
    return "";
  }
  // The page's device lists: the twins told apart, the saved ones in use.
  void expectTwinLists() {
    const json outputs = latestState("outputDevices");
    const json inputs = latestState("inputDevices");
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

  // "decoy" is loaded first: it is the server's default sink.
  PrivatePulseServer server_{{"decoy"}};
};

TEST_F(AudioServerRestartTest, PlaysAgainWithinThreeSecondsOfAnEqualServerOnTheSameSocket) {
  seedSettings({{"Tamboril_OutputDeviceUID", "tamboril_null"}, {"Tamboril_InputDeviceUID", "tamboril_null.monitor"}});
  start("e2e-server-restart.log");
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
      << "no sound before the restart";

  // The server dies: the error shows, the lists empty, the play state stays.
  markLog();
  server_.kill();
  const auto away = waitForSlowState(audioDeviceError, kStepBound);
  ASSERT_TRUE(away) << log();
  EXPECT_NE((*away)["errors"]["audioDevice"].get<std::string>().find("sound server"), std::string::npos) << *away;
  EXPECT_EQ((*away).value("isPlaying", false), true);
  EXPECT_EQ(latestState("outputDevices"), json::array());
  const json shown = errorBanners();
  ASSERT_TRUE(shown.is_array() && shown.size() == 1) << shown;
  EXPECT_NE(shown[0].get<std::string>().find("The sound server is not answering"), std::string::npos) << shown;

  // An equal server on the same socket.
  markLog();
  ASSERT_TRUE(server_.start()) << "the second sound server did not start";
  const auto answered = std::chrono::steady_clock::now();
  std::filesystem::create_directories(home_ / "after");
  MonitorRecording after("tamboril_null.monitor", home_ / "after");
  EXPECT_EQ(shellOutput("pactl get-default-sink"), "decoy");  // the saved sink is not the default
  // The fresh sink's monitor delivers its first data only after the idle
  // null sink's first block (up to 2 s), all at once: the recording dates
  // the onset itself, as the audio recorded after it lies that long before
  // the moment it was found.
  std::optional<double> onset_s;  // after the new server answered
  pollUntil(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        const size_t recorded = after.frames();
        const std::optional<size_t> onset = after.firstAtLeast(kAudible);
        if (onset) {
          const double later = *onset < recorded ? double(recorded - *onset) / MonitorRecording::kRate : 0.0;
          onset_s = std::chrono::duration<double>(now - answered).count() - later;
        }
        return onset_s.has_value() || !app_->running();
      },
      kStepBound);
  ASSERT_TRUE(onset_s) << "no sound after the restart\n" << log();
  EXPECT_LE(*onset_s, 3.0) << "heard " << *onset_s << " s after the new server answered";

  const auto back = waitForSlowState([](const json& s) { return !audioDeviceError(s); }, kStepBound);
  ASSERT_TRUE(back) << log();
  EXPECT_EQ((*back).value("isPlaying", false), true);
  EXPECT_EQ(errorBanners(), json::array());
  expectTwinLists();
  EXPECT_EQ(settingsFile().value("Tamboril_OutputDeviceUID", ""), "tamboril_null");
  EXPECT_EQ(settingsFile().value("Tamboril_InputDeviceUID", ""), "tamboril_null.monitor");

  quitWithCtrlQ();
  expectNoPageErrors();
}

}  // namespace
}  // namespace tamboril::app::testing
