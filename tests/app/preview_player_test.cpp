// The preset preview player: decoding into memory, playback on the fake
// device backend (exact samples, the end, device switches, failures with
// their log lines) and on a real PulseAudio null sink recorded through its
// monitor (skipped without a server; run under scripts/with-services).
#include "app/preview_player.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app/preset_preview.h"
#include "audio/device_backend_fake.h"
#include "audio/pulse_backend.h"
#include "audio/pulse_null_sink.h"
#include "monitor_recorder.h"
#include "support/audio_file.h"
#include "support/captured_output.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace tamboril::app {
namespace {

using audio::DeviceInfo;
using audio::testing::FakeBackend;
using nlohmann::json;

float rampLeft(int i) { return static_cast<float>(i % 997) / 1000.0f - 0.5f; }
float rampRight(int i) { return -0.5f * rampLeft(i) + 0.001f; }

std::shared_ptr<FakeBackend> twoOutputs() {
  auto fake = std::make_shared<FakeBackend>();
  fake->outputs = {{1, "a", "Out A", 2, 48000.0}, {2, "b", "Out B", 2, 48000.0}};
  fake->default_output = "a";
  return fake;
}

// Pulls `frames` frames from the fake's current output in odd-sized blocks.
void renderFrom(FakeBackend& fake, size_t frames, std::vector<float>& left, std::vector<float>& right) {
  std::vector<float> l(333), r(333);
  size_t done = 0;
  while (done < frames) {
    const auto n = static_cast<std::uint32_t>(std::min<size_t>(333, frames - done));
    ASSERT_NE(fake.output, nullptr);
    fake.output->render(l.data(), r.data(), n, 0);
    left.insert(left.end(), l.begin(), l.begin() + n);
    right.insert(right.end(), r.begin(), r.begin() + n);
    done += n;
  }
}

class PreviewPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stereo_ = tmp_ / "ramp.wav";
    tamboril::testing::write_audio_file(stereo_, 48000, 2, kFrames,
                                        [](int i, int c) { return c == 0 ? rampLeft(i) : rampRight(i); });
  }
  static constexpr int kFrames = 5000;
  testing::TempDir tmp_;
  std::string stereo_;
};

TEST_F(PreviewPlayerTest, PlaysTheDecodedSamplesExactlyThenEndsByItself) {
  const std::string mono = tmp_ / "mono.wav";
  tamboril::testing::write_audio_file(mono, 48000, 1, kFrames,
                                      [](int i, int) { return static_cast<float>(i % 64) / 64.0f; });
  struct Case {
    std::string path;
    std::function<float(int)> left, right;
  };
  const std::vector<Case> cases = {
      {stereo_, rampLeft, rampRight},
      {mono, [](int i) { return static_cast<float>(i % 64) / 64.0f; },
       [](int i) { return static_cast<float>(i % 64) / 64.0f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fake = twoOutputs();
    PresetPreview preview(fake);
    ASSERT_TRUE(preview.play("kit", c.path, "a"));
    ASSERT_NE(fake->output, nullptr);
    EXPECT_EQ(fake->output->device.uid, "a");
    EXPECT_TRUE(fake->output->running());
    EXPECT_TRUE(preview.isPlaying());
    EXPECT_EQ(preview.previewingPreset(), json("kit"));
    EXPECT_DOUBLE_EQ(preview.player()->duration(), kFrames / 48000.0);

    std::vector<float> left, right;
    renderFrom(*fake, kFrames - 1, left, right);
    EXPECT_TRUE(preview.isPlaying());  // one frame to go
    renderFrom(*fake, 1000, left, right);
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(left[static_cast<size_t>(i)], c.left(i)) << i;
      ASSERT_EQ(right[static_cast<size_t>(i)], c.right(i)) << i;
    }
    for (size_t i = kFrames; i < left.size(); ++i) ASSERT_TRUE(left[i] == 0.0f && right[i] == 0.0f) << i;

    EXPECT_FALSE(preview.isPlaying());
    EXPECT_EQ(preview.previewingPreset(), json(nullptr));
    EXPECT_EQ(preview.previewingPresetId(), "kit");  // started last, no longer playing
    // Nothing to follow once it has ended.
    const int opens = fake->output_opens;
    preview.routeToOutputDevice("b");
    EXPECT_EQ(fake->output_opens, opens);
  }
}

TEST_F(PreviewPlayerTest, OtherRatesAreConvertedToFortyEightKilohertz) {
  const std::string path = tmp_ / "tone441.wav";
  tamboril::testing::write_audio_file(path, 44100, 2, 44100, [](int i, int) {
    return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 44100.0));
  });
  std::string error;
  auto player = PreviewPlayer::create(path, twoOutputs(), &error);
  ASSERT_TRUE(player) << error;
  const std::vector<float>& left = player->left();
  EXPECT_NEAR(static_cast<double>(left.size()), 48000.0, 4.0);
  // 1 kHz at 48 kHz: 2 rising zero crossings every 96 frames, level kept.
  int crossings = 0;
  float peak = 0.0f;
  for (size_t i = 4800; i < 43200; ++i) {
    if (left[i - 1] < 0.0f && left[i] >= 0.0f) ++crossings;
    peak = std::max(peak, std::fabs(left[i]));
  }
  EXPECT_NEAR(crossings, 800, 2);
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  EXPECT_EQ(player->left(), player->right());
}

TEST_F(PreviewPlayerTest, FollowsTheOutputDeviceFromWhereItWas) {
  auto fake = twoOutputs();
  PresetPreview preview(fake);
  ASSERT_TRUE(preview.play("kit", stereo_, "a"));
  std::vector<float> left, right;
  renderFrom(*fake, 1000, left, right);

  preview.routeToOutputDevice("a");  // already there
  EXPECT_EQ(fake->output_opens, 1);

  preview.routeToOutputDevice("b");
  EXPECT_EQ(fake->output_opens, 2);
  ASSERT_NE(fake->output, nullptr);
  EXPECT_EQ(fake->output->device.uid, "b");
  EXPECT_TRUE(fake->output->running());
  EXPECT_EQ(preview.previewingPreset(), json("kit"));
  EXPECT_EQ(preview.player()->currentDevice(), "b");
  renderFrom(*fake, 1000, left, right);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(left[static_cast<size_t>(i)], rampLeft(i)) << i;

  // No output device: the preview stops.
  preview.routeToOutputDevice("");
  EXPECT_EQ(fake->output, nullptr);
  EXPECT_EQ(preview.player(), nullptr);
  EXPECT_EQ(preview.previewingPreset(), json(nullptr));
  EXPECT_EQ(preview.previewingPresetId(), "");

  // A device that cannot be opened, or does not start, stops it as well.
  for (const bool refuse_start : {false, true}) {
    ASSERT_TRUE(preview.play("kit", stereo_, "a"));
    fake->fail_output_start = refuse_start;
    preview.routeToOutputDevice(refuse_start ? "b" : "gone");
    EXPECT_EQ(preview.player(), nullptr) << refuse_start;
    EXPECT_EQ(preview.previewingPreset(), json(nullptr));
    fake->fail_output_start = false;
  }
}

TEST_F(PreviewPlayerTest, AnotherPreviewOrStopEndsTheFirst) {
  auto fake = twoOutputs();
  fake->default_output = "b";
  PresetPreview preview(fake);
  ASSERT_TRUE(preview.play("one", stereo_, ""));  // no device in use: the default output
  EXPECT_EQ(fake->output->device.uid, "b");
  ASSERT_TRUE(preview.play("two", stereo_, "a"));
  EXPECT_EQ(fake->output_opens, 2);
  EXPECT_EQ(fake->output->device.uid, "a");
  EXPECT_EQ(preview.previewingPreset(), json("two"));
  preview.stop();
  EXPECT_EQ(fake->output, nullptr);
  EXPECT_EQ(preview.previewingPreset(), json(nullptr));
}

TEST_F(PreviewPlayerTest, FailuresAreLoggedAndLeaveNoPreview) {
  const std::string junk = tmp_ / "junk.wav";
  {
    std::FILE* f = std::fopen(junk.c_str(), "w");
    std::fputs("this is not audio", f);
    std::fclose(f);
  }
  const std::string empty = tmp_ / "empty.wav";
  tamboril::testing::write_audio_file(empty, 48000, 2, 0, [](int, int) { return 0.0f; });
  struct Case {
    std::string path, device;
    bool fail_open;
    std::string line;  // the start of the logged line
  };
  const std::vector<Case> cases = {
      {junk, "a", false, "[tamboril] Failed to load preview junk.wav: "},
      {tmp_ / "missing.wav", "a", false, "[tamboril] Failed to load preview missing.wav: "},
      {empty, "a", false, "[tamboril] Failed to load preview empty.wav: the file holds no audio"},
      {stereo_, "nope", false, "[tamboril] Failed to play preview ramp.wav on device nope\n"},
      {stereo_, "a", true, "[tamboril] Failed to play preview ramp.wav on device a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto fake = twoOutputs();
    fake->fail_output_open = c.fail_open;
    PresetPreview preview(fake);
    testing::Captured err(true);
    EXPECT_FALSE(preview.play("kit", c.path, c.device));
    const std::string logged = err.take();
    EXPECT_EQ(logged.rfind(c.line, 0), 0u) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_EQ(preview.player(), nullptr);
    EXPECT_EQ(preview.previewingPreset(), json(nullptr));
    EXPECT_EQ(fake->output, nullptr);
  }
}

// --- On the PulseAudio server of scripts/with-services ---

bool waitFor(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(PreviewPlayerPulse, AFactoryPreviewIsHeardOnTheSinkAndEndsByItself) {
  TAMBORIL_NEED_SERVICE(audio::testing::pulse_configured(), "no PulseAudio server (PULSE_SERVER unset)");
  audio::testing::NullSink sink("preview");
  auto backend = std::make_shared<audio::PulseBackend>();
  ASSERT_TRUE(backend->ensure_connected());
  testing::MonitorRecorder monitor(*backend, sink.monitor());
  ASSERT_TRUE(monitor.ok());

  const std::string path = std::string(TAMBORIL_BUNDLE_DIR_PATH) + "/presets/full-band.wav";
  PresetPreview preview(backend);
  ASSERT_TRUE(preview.play("full-band", path, sink.name()));
  EXPECT_EQ(preview.previewingPreset(), json("full-band"));
  ASSERT_TRUE(waitFor([&] { return monitor.firstAbove(0.2f) < monitor.count(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(waitFor([&] { return !preview.isPlaying(); }, std::chrono::seconds(20)));
  EXPECT_EQ(preview.previewingPreset(), json(nullptr));
  // About the clip's length was heard (4.7 s at 48 kHz): from the first
  // sound to the last loud sample. The player ends once it has handed over
  // its last samples; they reach the monitor later (the stream's buffer, the
  // sink, the recording), so the recording runs on to a second past the
  // longest length allowed.
  const size_t first = monitor.firstAbove(0.05f);
  ASSERT_TRUE(waitFor([&] { return monitor.count() > first + 48000 * 6; }, std::chrono::seconds(20)));
  // firstAbove answers with the count of its moment when it finds nothing,
  // and the recording goes on: the search ends at one count taken now.
  const size_t recorded = monitor.count();
  size_t last = first;
  for (size_t i = first; (i = monitor.firstAbove(0.05f, i + 1)) < recorded;) last = i;
  EXPECT_GT(last - first, static_cast<size_t>(48000 * 3.5));
  EXPECT_LT(last - first, static_cast<size_t>(48000 * 5));
}

// A clip whose level rises with time shows where playback resumed on the
// second sink: at the position it had reached, not at the start.
TEST(PreviewPlayerPulse, ASwitchedPreviewResumesOnTheNewSinkWhereItWas) {
  TAMBORIL_NEED_SERVICE(audio::testing::pulse_configured(), "no PulseAudio server (PULSE_SERVER unset)");
  testing::TempDir tmp;
  const std::string path = tmp / "rising.wav";
  const double seconds = 12.0;
  auto level = [](double t) { return 0.05 + 0.07 * t; };
  tamboril::testing::write_audio_file(path, 48000, 2, static_cast<int>(48000 * seconds), [&](int i, int) {
    const double t = i / 48000.0;
    return static_cast<float>(level(t) * std::sin(2.0 * std::numbers::pi * 440.0 * t));
  });
  audio::testing::NullSink first("preview_a"), second("preview_b");
  auto backend = std::make_shared<audio::PulseBackend>();
  ASSERT_TRUE(backend->ensure_connected());
  testing::MonitorRecorder on_first(*backend, first.monitor()), on_second(*backend, second.monitor());
  ASSERT_TRUE(on_first.ok() && on_second.ok());

  PresetPreview preview(backend);
  ASSERT_TRUE(preview.play("rising", path, first.name()));
  ASSERT_TRUE(waitFor([&] { return on_first.firstAbove(0.02f) < on_first.count(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(waitFor([&] { return preview.player()->currentTime() >= 2.0; }, std::chrono::seconds(10)));
  const double at_switch = preview.player()->currentTime();
  preview.routeToOutputDevice(second.name());
  // The first sink played on until the switch: it resumed between the two
  // readings, however long the switch took.
  const double after_switch = preview.player()->currentTime();
  ASSERT_TRUE(preview.isPlaying());
  EXPECT_EQ(preview.player()->currentDevice(), second.name());
  EXPECT_GE(after_switch, at_switch);
  ASSERT_TRUE(
      waitFor([&] { return on_second.firstAbove(0.02f) + 4800 < on_second.count(); }, std::chrono::seconds(10)));
  const size_t heard = on_second.firstAbove(0.02f);
  const float resumed_level = on_second.peak(heard, heard + 4800);
  EXPECT_GT(resumed_level, level(at_switch) - 0.03) << "at_switch " << at_switch;
  EXPECT_LT(resumed_level, level(after_switch + 3.0)) << "after_switch " << after_switch;
  preview.stop();
}

}  // namespace
}  // namespace tamboril::app
