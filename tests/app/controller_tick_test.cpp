// The tick driven by a fake uptime clock: the silence countdown, the
// automatic style-variant steps, the input meter while stopped, and the
// per-frame event.
#include <gtest/gtest.h>

#include "audio/audio_io.h"
#include "controller_test_support.h"

namespace tamboril::app {
namespace {

using nlohmann::json;
using testing::ControllerFixture;

// Moves the fixture's now_ by hand and calls tick() directly, so seconds of uptime pass without
// real waiting. Effects are then read from three places: the controller's slow state, the atomics
// of the shared processor, and the page log. The first tick after make() only records the time, so
// tests that measure intervals call tick() once before run(). The per-frame tests bypass the clock
// and hand peaks and waveforms straight to the controller or to the callback it installs on the
// processor.
class ControllerTick : public ControllerFixture {
 protected:
  // Ticks every 40 ms for `seconds` of uptime.
  void run(double seconds) {
    // Adding 0.5 rounds to the nearest tick: 0.92 / 0.04 should be 23, but a quotient just under
    // that would truncate to 22 and shift every threshold below by one tick.
    const int ticks = static_cast<int>(seconds / 0.04 + 0.5);
    for (int i = 0; i < ticks; ++i) {
      now_ += 0.04;
      controller_->tick();
    }
  }
  // Holds the remaining whole seconds, rounded up, or null once the countdown has finished.
  json countdown() { return controller_->slowState()["silenceCountdown"]; }
};

TEST_F(ControllerTick, FirstTickMovesNothing) {
  TamborilController& c = make();
  c.applyParam(72, 0.1f);
  c.setPlaying(true);
  // Five seconds would halve the countdown and far exceed the 0.1 s step interval if the first
  // tick measured from anything earlier than itself.
  now_ += 5.0;
  c.tick();
  EXPECT_EQ(c.silenceRemaining(), 10.0);
  EXPECT_EQ(c.autoIncrementElapsed(), 0.0);
  EXPECT_EQ(processor().style_sub_sub_variant_.load(), 0);
}

TEST_F(ControllerTick, CountdownCountsOnlyWhilePlaying) {
  TamborilController& c = make();
  c.tick();
  run(5.0);  // waiting before play
  EXPECT_EQ(countdown(), 10);
  EXPECT_FALSE(c.silenceCountdownStarted());
  EXPECT_TRUE(processor().force_silence_.load());

  c.setPlaying(true);
  run(0.04);
  EXPECT_TRUE(c.silenceCountdownStarted());
  EXPECT_EQ(countdown(), 10);  // 9.96 shows as the next whole second up
  run(1.48);                   // 1.52 s of playing
  EXPECT_EQ(countdown(), 9);
  // 9.52 s played leaves 0.48 s, shown as 1. The later 0.4 s brings the total to 9.92 s, still 1,
  // and the last 0.12 s passes 10 s, which ends the countdown and lifts the silence.
  run(8.0);  // 9.52 s
  EXPECT_EQ(countdown(), 1);
  EXPECT_TRUE(processor().force_silence_.load());
  c.setPlaying(false);
  run(3.0);  // stopped: the count holds
  EXPECT_EQ(countdown(), 1);
  c.setPlaying(true);
  run(0.4);
  EXPECT_EQ(countdown(), 1);
  run(0.12);
  EXPECT_EQ(countdown(), nullptr);
  EXPECT_FALSE(processor().force_silence_.load());
}

TEST_F(ControllerTick, CountdownOfZeroNeverSilences) {
  TamborilController& c = make();
  c.applyParam(66, 0.0f);
  EXPECT_FALSE(processor().force_silence_.load());
  // A zero length lifts the silence at once, but the countdown still reads 0 rather than null
  // until a tick while playing retires it.
  EXPECT_EQ(countdown(), 0);
  c.tick();
  c.setPlaying(true);
  run(0.04);
  EXPECT_EQ(countdown(), nullptr);
  EXPECT_FALSE(processor().force_silence_.load());
}

TEST_F(ControllerTick, ResetToBaseStateRearmsTheFullCountdownAndStopsPlay) {
  TamborilController& c = make();
  c.tick();
  c.setPlaying(true);
  // 4.2 s leaves 5.8 s, shown as 6, so the 10 after the reset can only come from rearming.
  run(4.2);
  EXPECT_EQ(countdown(), 6);
  c.resetToBaseState();
  EXPECT_FALSE(c.isPlaying());
  EXPECT_EQ(countdown(), 10);
  EXPECT_FALSE(c.silenceCountdownStarted());
  EXPECT_TRUE(processor().force_silence_.load());
}

TEST_F(ControllerTick, ManualDelayModeLiftsTheSilenceInsteadOfArming) {
  TamborilController& c = make();
  processor().manual_delay_mode_ = true;
  c.restartOutputSilence();
  EXPECT_EQ(countdown(), nullptr);
  EXPECT_FALSE(processor().force_silence_.load());
  processor().manual_delay_mode_ = false;
  c.restartOutputSilence();
  EXPECT_EQ(countdown(), 10);
}

TEST_F(ControllerTick, ResetModelWithoutAModelOnlyRearmsTheSilence) {
  TamborilController& c = make();
  c.tick();
  c.setPlaying(true);
  run(2.0);
  bool ran = false;
  c.resetModelThen([&] { ran = true; });
  EXPECT_EQ(countdown(), 10);
  EXPECT_FALSE(c.isLoading());
  // Draining first gives a posted completion the chance to run, so the check that it did not run
  // means something.
  queue_->drain();
  EXPECT_FALSE(ran);  // no restart without a model: the completion never runs
  EXPECT_TRUE(page_->events("timelineReset").empty());
}

TEST_F(ControllerTick, AutoIncrementStepsEveryEnabledVariantTogether) {
  TamborilController& c = make();
  c.tick();
  c.applyParam(69, 1);
  c.applyParam(70, 1);
  c.applyParam(72, 0.1f);
  c.applyParam(59, 1023);
  c.applyParam(60, 5);
  // Two ticks reach 0.08 s, short of the 0.1 s interval set through parameter 72. The third
  // reaches 0.12 s and steps. The finest variant takes part without being enabled here because its
  // increment is on by default.
  run(0.08);
  EXPECT_EQ(processor().style_variant_.load(), 1023);
  run(0.04);                                        // elapsed 0.12: all three step
  EXPECT_EQ(processor().style_variant_.load(), 0);  // wrapped
  EXPECT_EQ(processor().style_sub_variant_.load(), 6);
  EXPECT_EQ(processor().style_sub_sub_variant_.load(), 1);
  EXPECT_EQ(c.autoIncrementElapsed(), 0.0);
  run(0.12);
  EXPECT_EQ(processor().style_variant_.load(), 1);
  EXPECT_EQ(processor().style_sub_sub_variant_.load(), 2);
}

TEST_F(ControllerTick, DefaultIncrementStepsTheFinestVariantEverySecondWhileStopped) {
  TamborilController& c = make();
  c.tick();
  // The checks stay clear of the exact 1 s boundary, where summed 0.04 s steps may fall on either
  // side. Whether the step comes at 1.00 or 1.04 s, the next 0.92 s stays below a full interval
  // and the following 0.12 s crosses it.
  run(0.92);
  EXPECT_EQ(processor().style_sub_sub_variant_.load(), 0);
  run(0.12);
  EXPECT_EQ(processor().style_sub_sub_variant_.load(), 1);
  run(0.92);
  EXPECT_EQ(processor().style_sub_sub_variant_.load(), 1);
  run(0.12);
  EXPECT_EQ(processor().style_sub_sub_variant_.load(), 2);
  EXPECT_FALSE(c.isPlaying());
}

TEST_F(ControllerTick, RemovingTheLastIncrementRestartsTheInterval) {
  TamborilController& c = make();
  c.tick();
  run(0.6);
  c.applyParam(71, 0);
  // One tick with no increment enabled clears the 0.6 s already gathered. Had it been kept, the
  // 0.92 s after re-enabling would total 1.52 s and step too early.
  run(0.04);
  EXPECT_EQ(c.autoIncrementElapsed(), 0.0);
  c.applyParam(71, 1);
  run(0.92);
  EXPECT_EQ(processor().style_sub_sub_variant_.load(), 0);
  run(0.12);
  EXPECT_EQ(processor().style_sub_sub_variant_.load(), 1);
}

TEST_F(ControllerTick, InputMeterWhileStoppedAppliesTheInputGain) {
  struct Row {
    float left, right, gain_db;
    double peak_l, peak_r;
  };
  // Expected peaks are the sample times 10^(dB/20), capped at 1. At 6 dB the factor is about
  // 1.9953, so 0.5 gives 0.99763, while 0.8 would give 1.596 and reads 1.0.
  const Row rows[] = {
      {0.5f, 0.25f, 6.0f, 0.99763, 0.49881},
      {0.8f, 0.1f, 6.0f, 1.0, 0.19953},
      {0.5f, 0.5f, 0.0f, 0.5, 0.5},
      {0.5f, 0.0f, -6.0f, 0.25059, 0.0},
  };
  TamborilController& c = make();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gain_db);
    c.applyParam(67, row.gain_db);
    // Without this, current() could return the previous row's levels and hide a tick that pushed
    // nothing.
    page_->clear();
    capture(row.left, row.right);
    c.tick();
    const json levels = page_->current("inputLevels");
    ASSERT_TRUE(levels.is_object());
    EXPECT_NEAR(levels["peakL"].get<double>(), row.peak_l, 1e-4);
    EXPECT_NEAR(levels["peakR"].get<double>(), row.peak_r, 1e-4);
  }
}

TEST_F(ControllerTick, LevelsStopWithOneNullAndNotWhilePlaying) {
  TamborilController& c = make();
  capture(0.5f, 0.5f);
  c.tick();
  ASSERT_TRUE(page_->current("inputLevels").is_object());
  // The capture stops (as when the input becomes a file): one null, then quiet.
  c.audioIO().stopInputHardware();
  page_->clear();
  c.tick();
  c.tick();
  // Comparing the whole list proves that the second tick pushed nothing more; checking only the
  // latest value would also accept a null on every tick.
  EXPECT_EQ(page_->stateValues("inputLevels"), std::vector<json>{json(nullptr)});

  // The input runs again and delivers samples, so the missing levels below are due to playing and
  // not to a stopped capture.
  c.audioIO().startInputHardware();
  c.setPlaying(true);
  page_->clear();
  capture(0.5f, 0.5f);
  c.tick();
  EXPECT_TRUE(page_->stateValues("inputLevels").empty());
}

TEST_F(ControllerTick, FrameEventCarriesFifteenKeysAndTheModelInputLevels) {
  TamborilController& c = make();
  processor().metrics_.resync_events = 3;
  processor().metrics_.busy_ms = 12.5f;
  std::array<float, 16> in{}, out{};
  for (int i = 0; i < 16; ++i) {
    in[i] = i / 16.0f;
    out[i] = -i / 32.0f;
  }
  page_->clear();
  // The peaks go in as raw input, model input and output pairs, left before right. The page's
  // inputLevels take the middle pair, 0.3 and 0.4.
  c.sendFrameWithPeaks({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 21.5f, in, out);
  EXPECT_EQ(page_->current("inputLevels"), (json{{"peakL", 0.3}, {"peakR", 0.4}}));
  const auto frames = page_->events("frame");
  ASSERT_EQ(frames.size(), 1u);
  const json& f = frames[0];
  EXPECT_EQ(f.size(), 15u);
  // Exact equality with the double 0.1 holds only if the float is not simply widened, since 0.1f
  // widens to about 0.1000000015.
  EXPECT_EQ(f["rawInPeakL"], 0.1);
  EXPECT_EQ(f["rawInPeakR"], 0.2);
  EXPECT_EQ(f["modelInPeakL"], 0.3);
  EXPECT_EQ(f["modelInPeakR"], 0.4);
  EXPECT_EQ(f["outPeakL"], 0.5);
  EXPECT_EQ(f["outPeakR"], 0.6);
  EXPECT_EQ(f["frameMs"], 21.5);
  EXPECT_EQ(f["waveIn"].size(), 16u);
  EXPECT_EQ(f["waveIn"][8], 0.5);
  EXPECT_EQ(f["waveOut"][8], -0.25);
  EXPECT_EQ(f["resyncEvents"], 3);
  EXPECT_EQ(f["busyMs"], 12.5);
  EXPECT_EQ(f["staleSteps"], 0);
  EXPECT_EQ(f["liveStyleAgeFrames"], -1);
  for (const char* key : {"micBacklogMs", "outQueueMs"}) EXPECT_TRUE(f[key].is_number()) << key;
}

TEST_F(ControllerTick, PerFrameCallbackHopsToTheMainQueue) {
  make();
  ASSERT_TRUE(processor().ui_update_cb_);
  float in[16] = {0.25f}, out[16] = {0.5f};
  processor().ui_update_cb_(0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 7.0f, in, out);
  EXPECT_TRUE(page_->events("frame").empty());  // not before the main queue runs
  queue_->drain();
  const auto frames = page_->events("frame");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["frameMs"], 7.0);
  EXPECT_EQ(frames[0]["waveIn"][0], 0.25);
  // The controller is gone: its hops do nothing, and its callback is removed.
  auto callback = processor().ui_update_cb_;
  // Called while the controller still exists, so its work is already queued when the reset
  // destroys the controller. The drain afterwards runs that leftover work, and the count staying
  // at 1 shows that it neither touched the controller nor reached the page.
  callback(0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 8.0f, in, out);
  controller_.reset();
  EXPECT_FALSE(processor().ui_update_cb_);
  queue_->drain();
  EXPECT_EQ(page_->events("frame").size(), 1u);
}

}  // namespace
}  // namespace tamboril::app
