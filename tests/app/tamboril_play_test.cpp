// The first start as `make run` makes it, and play: the sound on the null
// sink's monitor and the frames that reach the page. These measure how soon
// and how often, so they run while no other test loads the machine.
// Run under scripts/with-services.

#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.h"

namespace tamboril::app::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kAudible = 0.01;  // full scale 1
constexpr int kFrames = 80;        // frames looked at after each play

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
// sound on the null sink's monitor within 3 s of the countdown's end (set to
// 0 through the page), and frames reaching the page, every one whole. (How
// many reach it per second depends on the machine's pace: the main thread
// takes only the newest frame when it falls behind.)
TEST_F(EndToEndTest, MakeRunLoadsTheDemoModelWhichPlaysFromThePlayButtonAndTheSpaceBar) {
  fs::remove_all(home_ / "verdel");
  through_run_app_ = true;
  start("e2e-demo-play.log");
  ASSERT_TRUE(waitForSlowState(modelRunning("zentra3_demo"), kStartBound)) << log();
  EXPECT_NE(out().find("installing the stand-in demo model"), std::string::npos) << out();
  EXPECT_TRUE(fs::exists(modelsFolder() + "/zentra3_demo"));
  const json outputs = latestState("outputDevices");
  ASSERT_TRUE(outputs.is_array() && !outputs.empty()) << outputs;
  bool null_sink_chosen = false;
  for (const json& d : outputs)
    if (d.value("selected", false)) null_sink_chosen = d.value("name", "") == "Null Output";
  EXPECT_TRUE(null_sink_chosen) << outputs;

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
    const size_t at_play = recording.frames();
    ASSERT_NO_FATAL_FAILURE(way.press());
    ASSERT_TRUE(waitForSlowState(playing(true))) << log();

    std::optional<size_t> onset;
    pollUntil([&] { return (onset = recording.firstAtLeast(kAudible, at_play)).has_value(); }, kStepBound);
    ASSERT_TRUE(onset) << "no sound on the monitor";
    EXPECT_LE(*onset - at_play, static_cast<size_t>(3 * MonitorRecording::kRate))
        << "the sound began " << (*onset - at_play) / double(MonitorRecording::kRate) << " s after play";

    ASSERT_TRUE(waitForLine(std::string("Tamboril UI: e2e frames ") + way.name + " ", kStepBound, true)) << log();
    const json frames = frameReport(log(), way.name);
    ASSERT_TRUE(frames.is_object());
    EXPECT_EQ(frames.value("whole", 0), kFrames) << frames;
    EXPECT_EQ(frames.value("other", -1), 0) << frames;

    // Stopped the same way: the sound ends. The output still queued at the
    // stop, and the recording's own lag, may be heard after it; then the
    // monitor stays silent: two seconds of it (a gap in the sound is not
    // its end), however long that took. The next play is timed from there.
    ASSERT_NO_FATAL_FAILURE(way.ready());
    markLog();
    ASSERT_NO_FATAL_FAILURE(way.press());
    ASSERT_TRUE(waitForSlowState(playing(false))) << log();
    const size_t stopped_at = recording.frames();
    size_t quiet_from = stopped_at;
    ASSERT_TRUE(pollUntil(
        [&] {
          const size_t now = recording.frames();
          if (const auto last = recording.lastAtLeast(kAudible, stopped_at, now)) quiet_from = *last + 1;
          return now >= quiet_from + 2 * MonitorRecording::kRate;
        },
        kStepBound))
        << "sound after stop: the last " << double(quiet_from - stopped_at) / MonitorRecording::kRate
        << " s into the recording after the stop";
  }

  quitWithCtrlQ();
  expectNoPageErrors();
}

}  // namespace
}  // namespace tamboril::app::testing
