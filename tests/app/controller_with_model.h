#pragma once
// The controller fixture with the stand-in sine model and audio encoder
// (written once per test binary by the fixture tool): a test can load the
// model and run real restarts, input files and calibrations on the fake
// audio backend.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "processor/processor_test_support.h"
#include "support/audio_file.h"

namespace tamboril::app::testing {

// A sine tone of `seconds` at `rate` with `channels`, written as a file of
// `format` (16-bit WAV unless told).
inline void writeTone(const std::string& path, int rate, int channels, double seconds,
                      int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  tamboril::testing::write_audio_file(
      path, rate, channels, static_cast<int>(seconds * rate),
      [rate](int i, int) { return static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * i / rate)); }, format);
}

class ControllerWithModel : public ControllerFixture {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new tamboril::testing::TempDir();
#if defined(__SANITIZE_THREAD__)
    // The fixture tool exports with the array framework, whose own threads
    // the race detector cannot follow: it reports nothing for the tool.
    ::setenv("TSAN_OPTIONS", "report_bugs=0", 1);
#endif
    tamboril::testing::make_fixtures(fixtures_->path(), "sine,enc,no_metadata,no_tokens,dad,cond21");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  void SetUp() override {
    ControllerFixture::SetUp();
    std::filesystem::create_directories(base_ / "res");
    launch_.audio_encoder_path = fixtures_->file("enc/enc.mlxfn");
    settings_->set_string("Quillon_CustomResourcesPath", base_ / "res");
    ::testing::internal::CaptureStdout();  // the processor's progress lines
  }
  void TearDown() override {
    ControllerFixture::TearDown();
    // Failure messages went into the capture too: show them.
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (HasFailure()) std::cout << out;
  }

  // The stand-in model `fixture` as the folder `name` of the models folder.
  void model(const std::string& name, const std::string& fixture = "sine") {
    std::filesystem::remove_all(models_ + "/" + name);
    std::filesystem::create_directories(models_);
    std::filesystem::copy(fixtures_->file(fixture), models_ + "/" + name, std::filesystem::copy_options::recursive);
  }

  // A controller over the stand-in model "zentra3_a", loaded and idle.
  TamborilController& startWithModel() {
    model("zentra3_a");
    TamborilController& c = make(launch_);
    c.sendSlowState();
    c.selectModel("zentra3_a");
    EXPECT_TRUE(waitIdle());
    EXPECT_TRUE(c.isInitialized()) << c.errors().dump();
    return c;
  }

  inline static tamboril::testing::TempDir* fixtures_ = nullptr;
  TamborilLaunchOptions launch_;
};

}  // namespace tamboril::app::testing
