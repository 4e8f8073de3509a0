// The calibration front end on a real PulseAudio server (the one
// scripts/with-services starts): the real audio I/O object plays into a
// null sink of the test's own and records its monitor. The sweep measures
// the same round trip run after run; the click train, with the minimum
// sharpness the page sends for it, measures the same figure as the sweep,
// also with noise mixed into the sink by a second stream. A run spoilt by a
// dropout of the output says so and is run again.
// Skipped when no server is configured (PULSE_SERVER unset).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_io.h"
#include "audio/calibration_recorder.h"
#include "audio/pulse_backend.h"
#include "audio/pulse_null_sink.h"
#include "audio/tamboril_calibration.h"
#include "platform/background_queue.h"
#include "platform/main_queue.h"
#include "processor/tamboril_processor.h"
#include "support/services.h"

namespace tamboril::audio {
namespace {

using testing::CalibrationRecorder;
using testing::NullSink;

// The minimum sharpness the page sends with the click train. The click
// train's deconvolved peak has a sharpness of about 1.31 even through a
// perfect digital loopback (its 1.5 kHz carrier spreads the peak over the
// neighbours the sharpness compares it with), so the default of 2 can never
// pass; 1.2 keeps a margin below that ceiling.
constexpr float kClickTrainMinSharpness = 1.2f;

constexpr unsigned kRunTimeoutMs = 30000;
constexpr int kDropoutRetries = 5;
constexpr char kDropoutText[] = "Audio playback was interrupted during the measurement.";

class TamborilCalibrationPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMBORIL_NEED_SERVICE(testing::pulse_configured(), "no PulseAudio server (PULSE_SERVER unset)");
    sink = std::make_unique<NullSink>("cal");
    processor.ring_L_.set_virtual_capacity(4096);
    processor.ring_R_.set_virtual_capacity(4096);
    processor.ring_mic_L_.set_virtual_capacity(8192);
    processor.ring_mic_R_.set_virtual_capacity(8192);
    io = std::make_unique<TamborilAudioIO>(&processor, std::make_shared<PulseBackend>(), &queue);
    io->setPreferredOutputUID(sink->name());
    io->setPreferredInputUID(sink->monitor());
    AudioIOError error;
    ASSERT_TRUE(io->setup(&error)) << error.message;
    ASSERT_EQ(io->currentDeviceUID(true), sink->monitor());
    // Wait until the monitor delivers (an idle null sink may take its whole
    // block before it runs at the stream's latency).
    ASSERT_TRUE(queue.run_until([this] { return processor.ring_mic_L_.used() >= 4800; }, 10000));
    calibration = std::make_unique<TamborilCalibration>(&processor, io.get(), &queue, &background);
    recorder.attach(*calibration);
  }
  void TearDown() override {
    noise_stream.reset();
    calibration.reset();
    io.reset();
    sink.reset();
    g_main_context_unref(context);
  }

  // One measurement. A run that reports a dropout of the output (a loaded
  // machine can starve the sound server or this process) measured nothing
  // and is run again, a few times at most.
  nlohmann::json calibrate(const std::string& mode, int warmstart_ms, float min_sharpness) {
    for (int attempt = 0;; ++attempt) {
      recorder.clear();
      calibration->startWithMode(mode, warmstart_ms, false, min_sharpness);
      if (!queue.run_until([this] { return !recorder.results.empty(); }, kRunTimeoutMs)) {
        ADD_FAILURE() << "no result from a " << mode << " run\n" << recorder.dump();
        calibration->cancel();
        return nlohmann::json::object();
      }
      const nlohmann::json result = recorder.results[0];
      std::cout << "[figures] " << mode << " (min sharpness " << min_sharpness << "): " << result.dump() << std::endl;
      if (attempt < kDropoutRetries && result.value("error", "").rfind(kDropoutText, 0) == 0) continue;
      return result;
    }
  }

  // A second stream on the same sink plays white noise of `rms` on both
  // channels; the server mixes it into what the monitor records.
  void add_noise(float rms) {
    noise_stream.reset();
    noise_backend = std::make_unique<PulseBackend>();
    ASSERT_TRUE(noise_backend->ensure_connected());
    const auto outputs = noise_backend->list_devices(false);
    const DeviceInfo* device = testing::find_uid(outputs, sink->name());
    ASSERT_NE(device, nullptr);
    auto rng = std::make_shared<std::mt19937>(99);
    auto noise = std::make_shared<std::normal_distribution<float>>(0.0f, rms);
    std::string error;
    noise_stream = noise_backend->open_output(
        *device,
        [rng, noise](float* left, float* right, std::uint32_t frames, std::uint64_t) {
          for (std::uint32_t i = 0; i < frames; ++i) left[i] = right[i] = (*noise)(*rng);
        },
        [] {}, &error);
    ASSERT_NE(noise_stream, nullptr) << error;
    ASSERT_TRUE(noise_stream->start(&error)) << error;
    // The monitor carries the noise once the baseline recording would see it.
    std::vector<float> scratch(8192);
    ASSERT_TRUE(queue.run_until(
        [&] {
          const uint64_t n = processor.ring_mic_L_.used();
          processor.ring_mic_L_.pop(scratch.data(), n);
          float peak = 0.0f;
          for (uint64_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(scratch[i]));
          return peak > rms;
        },
        10000));
  }

  static void expect_automatic_keys(const nlohmann::json& r) {
    for (const char* key : {"success", "hardwareRtlMs", "hardwareRtlFrames", "suggestedOffsetFrames", "peakRatio",
                            "energyRatio", "peakSharpness", "error"}) {
      EXPECT_TRUE(r.contains(key)) << key << " in " << r.dump();
    }
    EXPECT_FALSE(r.contains("manual"));
    EXPECT_EQ(r.size(), 8u);
  }

  TamborilProcessor processor;
  GMainContext* context = g_main_context_new();
  platform::MainQueue queue{context};
  platform::BackgroundQueue background{1};
  std::unique_ptr<NullSink> sink;
  std::unique_ptr<TamborilAudioIO> io;
  std::unique_ptr<TamborilCalibration> calibration;
  CalibrationRecorder recorder;
  std::unique_ptr<PulseBackend> noise_backend;
  std::unique_ptr<OutputStream> noise_stream;
};

TEST_F(TamborilCalibrationPulseTest, SweepRunsAgree) {
  std::vector<double> rtl;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The first run waits out a real (short) warm-up.
    const nlohmann::json r = calibrate("sweep", run == 0 ? 200 : 0, 2.0f);
    expect_automatic_keys(r);
    ASSERT_TRUE(r.value("success", false)) << r.dump() << "\n" << recorder.dump();
    EXPECT_EQ(r["error"], "");
    EXPECT_TRUE(recorder.has("[5/5 SUCCESS] RTL=")) << recorder.dump();
    EXPECT_EQ(processor.paused_.load(), false);
    const double ms = r["hardwareRtlMs"].get<double>();
    EXPECT_GT(ms, 0.0);
    EXPECT_LT(ms, 1000.0);
    EXPECT_NEAR(r["hardwareRtlFrames"].get<double>(), ms / 40.0, 1e-9);
    // lead 5 frames, less the round trip and the 88 ms output cushion
    EXPECT_NEAR(r["suggestedOffsetFrames"].get<double>(), std::round((5.0 - (ms + 88.0) / 40.0) * 100) / 100, 1e-9);
    rtl.push_back(ms);
  }
  EXPECT_FALSE(recorder.off_main_thread);
  const auto [low, high] = std::minmax_element(rtl.begin(), rtl.end());
  std::cout << "[figures] sweep round trips (ms):";
  for (double v : rtl) std::cout << ' ' << v;
  std::cout << "; spread " << *high - *low << " ms" << std::endl;
  EXPECT_LE(*high - *low, 3.0);
}

TEST_F(TamborilCalibrationPulseTest, ClickTrainWithThePagesMinimumSharpness) {
  const nlohmann::json sweep = calibrate("sweep", 0, 2.0f);
  ASSERT_TRUE(sweep.value("success", false)) << sweep.dump();
  const double reference = sweep["hardwareRtlMs"].get<double>();

  // The default minimum fails on sharpness alone.
  const nlohmann::json strict = calibrate("pulse", 0, 2.0f);
  EXPECT_FALSE(strict.value("success", true));
  EXPECT_NE(strict.value("error", "").find("(Sharpness 1.3 < 2.0)"), std::string::npos) << strict.dump();

  // Clean loopback, then with noise at about -62 and -50 dBFS mixed in. (At
  // -60 dBFS the click train's energy ratio is about 10.2, just above the
  // limit of 10: too close to assert.)
  for (const float noise_rms : {0.0f, 0.0008f, 0.00316f}) {
    SCOPED_TRACE("noise rms " + std::to_string(noise_rms));
    if (noise_rms > 0.0f) add_noise(noise_rms);
    const nlohmann::json r = calibrate("pulse", 0, kClickTrainMinSharpness);
    expect_automatic_keys(r);
    const double sharpness = r["peakSharpness"].get<double>();
    EXPECT_GT(sharpness, kClickTrainMinSharpness);
    EXPECT_LT(sharpness, 1.5);
    if (noise_rms < 0.001f) {
      ASSERT_TRUE(r.value("success", false)) << r.dump() << "\n" << recorder.dump();
      EXPECT_NEAR(r["hardwareRtlMs"].get<double>(), reference, 3.0);
    } else {
      // Ten times the noise power: the click train's few clicks no longer
      // lift the recording's level ten times above the baseline.
      EXPECT_LT(r["energyRatio"].get<double>(), 10.0);
      EXPECT_FALSE(r.value("success", true));
      // The sweep carries far more energy and still measures.
      const nlohmann::json noisy_sweep = calibrate("sweep", 0, 2.0f);
      ASSERT_TRUE(noisy_sweep.value("success", false)) << noisy_sweep.dump();
      EXPECT_NEAR(noisy_sweep["hardwareRtlMs"].get<double>(), reference, 3.0);
    }
  }
}

}  // namespace
}  // namespace tamboril::audio
