// The first start as `make run` makes it, and play: the sound on the null
// sink's monitor and the frames that reach the page. These measure how soon
// and how often, so they run while no other test loads the machine.
// Run under scripts/with-services.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "e2e_support.h"

namespace tamboril::app::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kAudible = 0.01;  // full scale 1
constexpr int kFrames = 80;        // frames looked at after each play

double secondsBetween(MonitorRecording::Clock::time_point from, MonitorRecording::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The "frames" report of the page helpers for window `id`.
json frameReport(const std::string& log, const std::string& id) {
  const std::string head = "Tamboril UI: e2e frames " + id + " ";
  const size_t at = log.rfind(head);
  if (at == std::string::npos) return nullptr;
  const size_t begin = at + head.size();
  json v = json::parse(log.substr(begin, log.find('\n', begin) - begin), nullptr, false);
  return v.is_discarded() ? json(nullptr) : v;
}

// A first start as a new user makes it with `make run`: an empty home (no
// model, no settings), the default devices (the sound server's
// "tamboril_null"). The script installs the stand-in demo model, which loads
// by itself and plays from the page's play button and from the space bar:
// sound on the null sink's monitor within 3 s of the press (the silence
// countdown set to 0 through the page), frames reaching the page, every one
// whole, and silence within 0.5 s of the press that stops it. (How many
// frames reach the page per second depends on the machine's pace, the main
// thread taking only the newest frame when it falls behind: make bench
// measures it.)
TEST_F(EndToEndTest, MakeRunLoadsTheDemoModelWhichPlaysFromThePlayButtonAndTheSpaceBar) {
  fs::remove_all(home_ / "verdel");
  through_run_app_ = true;
  start("e2e-demo-play.log");
  ASSERT_TRUE(waitForSlowState(modelRunning("zentra3_demo"), kStartBound)) << log();
  EXPECT_NE(out().find("installing the stand-in demo model"), std::string::npos) << out();
  EXPECT_TRUE(fs::exists(modelsFolder() + "/zentra3_demo"));
  // The output menu: the server's default null sink in use (its list may
  // come after the model's start, when the server answered late).
  const auto nullSinkChosen = [](const json& list) {
    return list.is_array() && std::any_of(list.begin(), list.end(), [](const json& d) {
             return d.value("selected", false) && d.value("name", "") == "Null Output";
           });
  };
  const json outputs = waitForLatestState("outputDevices", nullSinkChosen);
  EXPECT_TRUE(nullSinkChosen(outputs)) << outputs;

  MonitorRecording recording("tamboril_null.monitor", home_.path());
  ASSERT_TRUE(pollUntil([&] { return recording.frames() > MonitorRecording::kRate / 2; }, kStepBound))
      << "parec records nothing";

  // The countdown set to nothing with the page's control: the output starts with play.
  step("e2e.set('#param-66', 0);");
  ASSERT_TRUE(waitForSlowState(paramIs("66", 0))) << log();
  EXPECT_LT(recording.peak(0, recording.frames()), kAudible) << "sound before play";

  // Each way: what the person does before pressing (nothing, or leaving the
  // page's controls so that the space bar reaches the page), and the press,
  // which the time to the sound is measured from.
  struct Way {
    const char* name;
    std::function<void()> ready;
    std::function<void()> press;
  };
  const std::vector<Way> ways = {
      {"button", [] {}, [this] { step("e2e.click('#play');"); }},
      {"space",
       [this] {
         step("e2e.blur();");
         const unsigned long window = findWindow();
         ASSERT_NE(window, 0u);
         xtool({"xdotool", "windowfocus", "--sync", std::to_string(window)});
       },
       [this] {
         ChildProcess run({"xdotool", "key", "space"}, environmentWith({{"DISPLAY", display_->name()}}),
                          home_ / "keys.out", home_ / "keys.err");
         ASSERT_TRUE(run.waitExit(kStepBound));
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    step(std::string("e2e.collectFrames('") + way.name + "', " + std::to_string(kFrames) + ");");
    ASSERT_NO_FATAL_FAILURE(way.ready());
    markLog();
    const auto pressed = MonitorRecording::Clock::now();
    ASSERT_NO_FATAL_FAILURE(way.press());
    ASSERT_TRUE(waitForSlowState(playing(true))) << log();

    // Heard within 3 s of the press: the press is dated before it is made,
    // the sound on the recording's clock.
    const size_t at_play = recording.frameAt(pressed);
    std::optional<size_t> onset;
    pollUntil([&] { return (onset = recording.firstAtLeast(kAudible, at_play)).has_value(); }, kStepBound);
    ASSERT_TRUE(onset) << "no sound on the monitor";
    const double heard_after = secondsBetween(pressed, recording.playedAt(*onset, pressed));
    std::cout << way.name << ": sound " << heard_after << " s after play\n";
    EXPECT_LE(heard_after, 3.0) << "the sound began " << heard_after << " s after play";

    ASSERT_TRUE(waitForLine(std::string("Tamboril UI: e2e frames ") + way.name + " ", kStepBound, true)) << log();
    const json frames = frameReport(log(), way.name);
    ASSERT_TRUE(frames.is_object());
    EXPECT_EQ(frames.value("whole", 0), kFrames) << frames;
    EXPECT_EQ(frames.value("other", -1), 0) << frames;

    // Stopped the same way: silent within half a second of the press, on
    // the same clocks. The sound's end is the last sound before two seconds
    // of silence (a gap in the sound is not its end), however long the
    // recording took to show them. The next play is timed from there.
    ASSERT_NO_FATAL_FAILURE(way.ready());
    markLog();
    const auto stop_pressed = MonitorRecording::Clock::now();
    ASSERT_NO_FATAL_FAILURE(way.press());
    ASSERT_TRUE(waitForSlowState(playing(false))) << log();
    const size_t at_stop = recording.frameAt(stop_pressed);
    ASSERT_TRUE(pollUntil([&] { return recording.frames() >= at_stop; }, kStepBound));
    ASSERT_GE(recording.peak(at_stop - MonitorRecording::kRate / 4, at_stop), kAudible)
        << "nothing sounded when the stop was pressed";
    size_t quiet_from = at_stop;
    ASSERT_TRUE(pollUntil(
        [&] {
          const size_t now = recording.frames();
          if (const auto last = recording.lastAtLeast(kAudible, at_stop, now)) quiet_from = *last + 1;
          return now >= quiet_from + 2 * MonitorRecording::kRate;
        },
        kStepBound))
        << "sound after stop: the last " << double(quiet_from - at_stop) / MonitorRecording::kRate
        << " s into the recording after the stop";
    const double silent_after = secondsBetween(stop_pressed, recording.playedAt(quiet_from, stop_pressed));
    std::cout << way.name << ": silent " << silent_after << " s after stop\n";
    EXPECT_LE(silent_after, 0.5) << "sound went on until " << silent_after << " s after the stop";
  }

  quitWithCtrlQ();
  expectNoPageErrors();
}

}  // namespace
}  // namespace tamboril::app::testing
