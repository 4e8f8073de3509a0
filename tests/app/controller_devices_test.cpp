// The I/O offset per device pair: the estimate from the latencies, the pair
// key, saved offsets recalled when the pair comes back, remembered devices,
// and the devices-changed handler.
#include <gtest/gtest.h>

#include "audio/audio_io.h"
#include "controller_test_support.h"

namespace tamboril::app {
namespace {

using nlohmann::json;
using testing::ControllerFixture;

class ControllerDevices : public ControllerFixture {
 protected:
  // Device latencies in ms through the fake backend (48 kHz devices, no
  // input buffer).
  void latencies(double in_ms, double out_ms) {
    backend_->input_buffer_frames = 0;
    backend_->input_latency_frames = static_cast<std::uint32_t>(in_ms * 48);
    backend_->output_latency_frames = static_cast<std::uint32_t>(out_ms * 48);
  }
};

TEST_F(ControllerDevices, EstimateFromCapacityAndLatencies) {
  struct Row {
    int capacity;
    double in_ms, out_ms;
    float expected;
  };
  const Row rows[] = {
      {6144, 20, 27, 1.0f},   {6144, 10, 10, 1.67f},  // 1.675 exactly, but 1.67499... in double
      {6144, 200, 200, 0.0f}, {1920, 0, 0, 4.38f},    // 4.375: halves away from zero
      {0, 0, 0, 5.38f},       {-100000, 0, 0, 6.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.capacity << " " << row.in_ms << " " << row.out_ms);
    latencies(row.in_ms, row.out_ms);
    TamborilLaunchOptions launch;
    launch.virtual_capacity = row.capacity;
    TamborilController& c = make(launch);
    EXPECT_EQ(c.defaultIoOffsetFrames(), row.expected);
    EXPECT_EQ(processor().io_offset_frames_.load(), row.expected);
    EXPECT_TRUE(c.ioOffsetEstimated());
    EXPECT_FALSE(settings_->has("Tamboril_IoOffsetsByDevices"));  // estimates are not saved
  }
  TamborilLaunchOptions file;
  file.input_file = "/music/in.wav";
  TamborilController& c = make(file);
  EXPECT_EQ(c.defaultIoOffsetFrames(), 6.0f);
  EXPECT_FALSE(c.ioOffsetEstimated());
}

TEST_F(ControllerDevices, PairKeys) {
  TamborilController& c = make();
  EXPECT_EQ(c.ioOffsetKey(), "mic|speakers");
  c.chooseInputDevice(3);
  c.chooseOutputDevice(4);
  EXPECT_EQ(c.ioOffsetKey(), "usb|hdmi");
  backend_->inputs.clear();
  backend_->outputs.clear();
  EXPECT_EQ(c.ioOffsetKey(), "|");
  TamborilLaunchOptions file;
  file.input_file = "/music/in.wav";
  backend_->outputs = {{2, "speakers", "Speakers", 2, 48000.0}};
  EXPECT_EQ(make(file).ioOffsetKey(), "file|speakers");
}

TEST_F(ControllerDevices, SavedOffsetIsRecalledOnlyWhenItsPairReturns) {
  latencies(20, 27);
  TamborilController& c = make();
  c.applyParam(51, 2.5f);
  page_->clear();
  c.chooseOutputDevice(4);  // to a pair without a saved offset: the estimate
  EXPECT_TRUE(c.ioOffsetEstimated());
  EXPECT_EQ(processor().io_offset_frames_.load(), 1.0f);
  EXPECT_TRUE(page_->events("ioOffsetRecalled").empty());
  c.chooseOutputDevice(2);  // back
  EXPECT_EQ(page_->events("ioOffsetRecalled"), std::vector<json>{json(2.5)});
  EXPECT_EQ(processor().io_offset_frames_.load(), 2.5f);
  c.chooseOutputDevice(2);  // the same pair again: no event
  EXPECT_EQ(page_->events("ioOffsetRecalled").size(), 1u);
  // Remembered devices and the lists went out each time.
  EXPECT_EQ(settings_->get_string("Tamboril_OutputDeviceUID"), "speakers");
  EXPECT_EQ(page_->stateValues("outputDevices").size(), 3u);

  // The offsets only grow.
  c.chooseOutputDevice(4);
  c.applyParam(51, 0.5f);
  EXPECT_EQ(settings_->get_dictionary("Tamboril_IoOffsetsByDevices"), (json{{"mic|speakers", 2.5}, {"mic|hdmi", 0.5}}));
}

TEST_F(ControllerDevices, RememberedDevicesAreBoundAtTheNextStart) {
  {
    TamborilController& c = make();
    c.chooseInputDevice(3);
    c.chooseOutputDevice(4);
    EXPECT_EQ(settings_->get_string("Tamboril_InputDeviceUID"), "usb");
    EXPECT_EQ(settings_->get_string("Tamboril_OutputDeviceUID"), "hdmi");
  }
  TamborilController& again = make();
  EXPECT_EQ(again.audioIO().currentDeviceUID(true), "usb");
  EXPECT_EQ(again.audioIO().currentDeviceUID(false), "hdmi");
  EXPECT_EQ(again.ioOffsetKey(), "usb|hdmi");
  // A device in use without a UID: the remembered one is removed.
  backend_->outputs.clear();
  again.chooseOutputDevice(4);
  EXPECT_FALSE(settings_->has("Tamboril_OutputDeviceUID"));
}

TEST_F(ControllerDevices, DeviceChangeHandlerReloadsTheOffsetAndPushes) {
  settings_->set_dictionary("Tamboril_IoOffsetsByDevices", json{{"mic|hdmi", 3.0}});
  TamborilController& c = make();
  c.sendSlowState();
  page_->clear();
  // The speakers go away; the default output becomes HDMI.
  backend_->remove(backend_->outputs, "speakers");
  backend_->default_output = "hdmi";
  ::testing::internal::CaptureStderr();
  backend_->fire(audio::DeviceChange::Hardware, 0);
  queue_->drain();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.ioOffsetKey(), "mic|hdmi");
  EXPECT_EQ(page_->events("ioOffsetRecalled"), std::vector<json>{json(3.0)});
  EXPECT_EQ(page_->current("outputDevices").size(), 1u);
  ASSERT_EQ(page_->slowStates().size(), 1u);
  EXPECT_EQ(page_->slowStates()[0]["params"]["51"], 3.0);
  EXPECT_EQ(page_->slowStates()[0]["ioOffsetEstimated"], false);
}

// The sound server goes away and comes back: the page sees the
// "audioDevice" error and empty device lists meanwhile, then the lists
// again and no error; the offset of the pair, the remembered devices and
// the other errors stay as they were, and no "ioOffsetRecalled" appears.
TEST_F(ControllerDevices, SoundServerAwayShowsTheErrorUntilItAnswersAgain) {
  settings_->set_dictionary("Tamboril_IoOffsetsByDevices", json{{"usb|hdmi", 3.0}});
  settings_->set_string("Tamboril_InputDeviceUID", "usb");
  settings_->set_string("Tamboril_OutputDeviceUID", "hdmi");
  TamborilController& c = make();
  ASSERT_EQ(c.ioOffsetKey(), "usb|hdmi");
  c.setError("Couldn't load x: broken", "model");
  c.sendSlowState();
  page_->clear();

  ::testing::internal::CaptureStderr();
  backend_->stop_server();
  queue_->drain();
  const std::string away = "The sound server is not answering (Connection refused); reconnecting.";
  EXPECT_EQ(c.errors(), (json{{"model", "Couldn't load x: broken"}, {"audioDevice", away}}));
  EXPECT_EQ(page_->current("outputDevices"), json::array());
  EXPECT_EQ(page_->current("inputDevices"), json::array());
  ASSERT_FALSE(page_->slowStates().empty());
  EXPECT_EQ(page_->slowStates().back()["errors"]["audioDevice"], away);
  EXPECT_EQ(processor().io_offset_frames_.load(), 3.0f);

  backend_->start_server();
  const bool reconnected = queue_->run_until([&] { return !c.audioIO().isReconnecting(); }, 20000);
  queue_->drain();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reconnected);
  EXPECT_EQ(c.errors(), (json{{"model", "Couldn't load x: broken"}}));
  EXPECT_EQ(page_->slowStates().back()["errors"], (json{{"model", "Couldn't load x: broken"}}));
  EXPECT_EQ(page_->current("outputDevices").size(), 2u);
  EXPECT_EQ(c.ioOffsetKey(), "usb|hdmi");
  EXPECT_EQ(processor().io_offset_frames_.load(), 3.0f);
  EXPECT_FALSE(c.ioOffsetEstimated());
  EXPECT_TRUE(page_->events("ioOffsetRecalled").empty());
  EXPECT_EQ(settings_->get_string("Tamboril_InputDeviceUID"), "usb");
  EXPECT_EQ(settings_->get_string("Tamboril_OutputDeviceUID"), "hdmi");
}

// No sound server at start: the same error from the start, cleared once it
// answers.
TEST_F(ControllerDevices, NoSoundServerAtStartShowsTheErrorUntilItAnswers) {
  backend_->server_up = false;
  backend_->is_connected = false;
  TamborilController& c = make();
  EXPECT_EQ(c.errors(),
            (json{{"audioDevice", "The sound server is not answering (Connection refused); reconnecting."}}));
  backend_->start_server();
  ::testing::internal::CaptureStderr();
  const bool reconnected = queue_->run_until([&] { return !c.audioIO().isReconnecting(); }, 20000);
  queue_->drain();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reconnected);
  EXPECT_EQ(c.errors(), json::object());
  EXPECT_EQ(c.ioOffsetKey(), "mic|speakers");
}

TEST_F(ControllerDevices, ApplyEstimatedOffsetSavesTheEstimate) {
  latencies(10, 10);
  settings_->set_dictionary("Tamboril_IoOffsetsByDevices", json{{"mic|speakers", 4.0}});
  TamborilController& c = make();
  EXPECT_EQ(processor().io_offset_frames_.load(), 4.0f);
  post({{"type", "applyEstimatedOffset"}});
  EXPECT_EQ(processor().io_offset_frames_.load(), 1.67f);
  EXPECT_EQ(settings_->get_dictionary("Tamboril_IoOffsetsByDevices"), (json{{"mic|speakers", 1.67}}));
  EXPECT_FALSE(c.ioOffsetEstimated());
}

}  // namespace
}  // namespace tamboril::app
