// The I/O offset kept per pair of input and output devices (saved, or
// estimated from the device latencies), the remembered devices, the device
// lists and choices of the page, and the callbacks installed at set-up.
#include <algorithm>
#include <cmath>

#include "app/page_numbers.h"
#include "app/tamboril_controller.h"
#include "audio/audio_io.h"
#include "audio/tamboril_calibration.h"
#include "platform/settings.h"
#include "processor/tamboril_processor.h"

namespace tamboril::app {

using nlohmann::json;

namespace {

constexpr char kIoOffsetsKey[] = "Tamboril_IoOffsetsByDevices";
constexpr char kInputDeviceKey[] = "Tamboril_InputDeviceUID";
constexpr char kOutputDeviceKey[] = "Tamboril_OutputDeviceUID";

// The estimate with a file input: the whole look-ahead.
constexpr float kFileInputOffsetFrames = 6.0f;

}  // namespace

bool TamborilController::isFileInput() const { return !config_.input_file_path.empty(); }

std::string TamborilController::ioOffsetKey() {
  const std::string input = isFileInput() ? std::string("file") : audio_io_->currentDeviceUID(true);
  return input + "|" + audio_io_->currentDeviceUID(false);
}

float TamborilController::defaultIoOffsetFrames() {
  if (isFileInput()) return kFileInputOffsetFrames;
  // The output cushion beyond one frame in ms at 48 kHz, plus both device
  // latencies and a fixed 25 ms; 40 ms make one frame, counted back from a
  // lead of five frames.
  const double q = static_cast<double>(config_.virtual_capacity - 1920) / 48.0;
  const double s = (audio_io_->inLatencyMs() + audio_io_->outLatencyMs()) + 25.0;
  const double x = (q + s) / (-40.0) + 5.0;
  const double rounded = std::round(x * 100.0) / 100.0;
  return static_cast<float>(std::clamp(rounded, 0.0, 6.0));
}

void TamborilController::loadIoOffset() {
  loaded_io_offset_key_ = ioOffsetKey();
  io_offset_from_launch_ = false;
  if (launch_io_offset_ && launch_io_offset_->key == loaded_io_offset_key_) {
    processor_->io_offset_frames_.store(launch_io_offset_->frames);
    io_offset_estimated_ = false;
    io_offset_from_launch_ = true;
    return;
  }
  const json offsets = settings().get_dictionary(kIoOffsetsKey);
  if (offsets.is_object()) {
    auto saved = offsets.find(loaded_io_offset_key_);
    // A value that is not a finite number counts as none; others are kept
    // inside the offset's range.
    if (saved != offsets.end() && saved->is_number() && std::isfinite(saved->get<double>())) {
      processor_->io_offset_frames_.store(static_cast<float>(std::clamp(saved->get<double>(), 0.0, 6.0)));
      io_offset_estimated_ = false;
      return;
    }
  }
  audio_io_->updateHardwareLatency();
  processor_->io_offset_frames_.store(defaultIoOffsetFrames());
  io_offset_estimated_ = !isFileInput();
}

void TamborilController::loadIoOffsetForDeviceChange() {
  const std::string previous = loaded_io_offset_key_;
  loadIoOffset();
  if (!io_offset_estimated_ && !io_offset_from_launch_ && !isFileInput() && loaded_io_offset_key_ != previous) {
    sendEvent("ioOffsetRecalled", pageFloat(processor_->io_offset_frames_.load()));
  }
}

void TamborilController::saveIoOffset(float frames) {
  json offsets = settings().get_dictionary(kIoOffsetsKey);
  if (!offsets.is_object()) offsets = json::object();
  offsets[ioOffsetKey()] = pageFloat(frames);
  settings().set_dictionary(kIoOffsetsKey, offsets);
  io_offset_estimated_ = false;
}

void TamborilController::applyEstimatedOffset() {
  audio_io_->updateHardwareLatency();
  applyParam(51, defaultIoOffsetFrames());
}

void TamborilController::restoreAudioDevices() {
  audio_io_->setPreferredInputUID(settings().get_string(kInputDeviceKey, ""));
  audio_io_->setPreferredOutputUID(settings().get_string(kOutputDeviceKey, ""));
}

void TamborilController::sendDevices() {
  sendStateUpdate(json{{"inputDevices", audio_io_->inputDevices()}, {"outputDevices", audio_io_->outputDevices()}});
}

void TamborilController::chooseInputDevice(std::uint32_t device) {
  abandonCalibration();
  audio_io_->setInputDevice(device);
  const std::string uid = audio_io_->currentDeviceUID(true);
  if (uid.empty()) {
    settings().remove(kInputDeviceKey);
  } else {
    settings().set_string(kInputDeviceKey, uid);
  }
  if (isFileInput()) {
    useLiveInput();
    if (!io_offset_estimated_ && !io_offset_from_launch_ && !isFileInput()) {
      sendEvent("ioOffsetRecalled", pageFloat(processor_->io_offset_frames_.load()));
    }
  } else {
    loadIoOffsetForDeviceChange();
  }
  sendDevices();
}

void TamborilController::chooseOutputDevice(std::uint32_t device) {
  abandonCalibration();
  audio_io_->setOutputDevice(device);
  const std::string uid = audio_io_->currentDeviceUID(false);
  if (uid.empty()) {
    settings().remove(kOutputDeviceKey);
  } else {
    settings().set_string(kOutputDeviceKey, uid);
  }
  routePreviewToCurrentOutputDevice();
  loadIoOffsetForDeviceChange();
  sendDevices();
}

void TamborilController::abandonCalibration() {
  calibration_pending_ = false;
  if (calibration_ && calibration_->isCalibrating()) calibration_->cancel();
}

void TamborilController::updateAudioServerError() {
  const std::string& reason = audio_io_->serverError();
  if (!reason.empty()) {
    setError(audioServerError(reason), "audioDevice");
    audio_server_error_shown_ = true;
  } else if (audio_server_error_shown_) {
    setError(std::nullopt, "audioDevice");
    audio_server_error_shown_ = false;
  }
}

void TamborilController::setupCallbacks() {
  std::weak_ptr<int> alive = alive_;
  // Called on the main queue after the audio I/O handled a device change,
  // lost the sound server or found it again.
  audio_io_->setDevicesChangedHandler([this, alive] {
    if (!alive.lock() || shut_down_) return;
    updateAudioServerError();
    routePreviewToCurrentOutputDevice();
    // Offsets belong to device pairs: while the server is away there is no
    // pair, and the offset in force stays for the pair's return.
    if (audio_io_->serverError().empty()) loadIoOffsetForDeviceChange();
    sendDevices();
    sendSlowState();
  });
  installFrameCallback();
  installCalibrationHandlers();
}

}  // namespace tamboril::app
