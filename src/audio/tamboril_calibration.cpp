// Placeholder bodies until the front end is built; the interface is final.
#include "audio/tamboril_calibration.h"

#include "platform/background_queue.h"
#include "platform/main_queue.h"

namespace tamboril::audio {

TamborilCalibration::TamborilCalibration(TamborilProcessor* processor, TamborilAudioIO* audio_io,
                                         platform::MainQueue* queue, platform::BackgroundQueue* background)
    : processor_(processor),
      audio_io_(audio_io),
      queue_(queue ? queue : &platform::MainQueue::main()),
      background_(background ? background : &platform::BackgroundQueue::global()),
      alive_(std::make_shared<int>(0)) {}

TamborilCalibration::~TamborilCalibration() = default;
bool TamborilCalibration::isCalibrating() const { return is_calibrating_.load(); }
void TamborilCalibration::startWithMode(const std::string&, int, bool, float) {}
bool TamborilCalibration::startManual() { return false; }
void TamborilCalibration::confirmManual() {}
void TamborilCalibration::cancel() {}
void TamborilCalibration::log(const std::string&, const std::string&) {}
void TamborilCalibration::progress(float, const std::string&) {}
void TamborilCalibration::complete(const nlohmann::json&) {}

}  // namespace tamboril::audio
