/*
 * Keeps one player in step with the id it was started for: starting first stops what runs, and the
 * id is stored only once playback has begun, so a failed start leaves neither behind. A change of
 * output device is a stop, a switch and a resume on the same player.
 */
#include "app/preset_preview.h"

#include <filesystem>

#include "platform/log.h"

namespace tamboril::app {

PresetPreview::PresetPreview(std::shared_ptr<audio::DeviceBackend> backend) : backend_(std::move(backend)) {}

PresetPreview::~PresetPreview() { stop(); }

bool PresetPreview::play(const std::string& id, const std::string& path, const std::string& device_uid) {
  stop();
  const std::string file_name = std::filesystem::path(path).filename().string();
  std::string error;
  player_ = PreviewPlayer::create(path, backend_, &error);
  if (!player_) {
    platform::system_log("[tamboril] Failed to load preview %s: %s", file_name.c_str(), error.c_str());
    return false;
  }
  player_->setCurrentDevice(device_uid);
  if (!player_->play()) {
    platform::system_log("[tamboril] Failed to play preview %s on device %s", file_name.c_str(),
                         player_->currentDevice().empty() ? "(null)" : player_->currentDevice().c_str());
    player_.reset();
    return false;
  }
  id_ = id;
  return true;
}

void PresetPreview::stop() {
  if (player_) player_->stop();
  player_.reset();
  id_.clear();
}

void PresetPreview::routeToOutputDevice(const std::string& device_uid) {
  if (!player_ || !player_->isPlaying()) return;
  // Here an empty uid means no device is left, while play() takes it as the default output.
  if (device_uid.empty()) {
    stop();
    return;
  }
  if (device_uid == player_->currentDevice()) return;
  // Read before stop(), so the resume does not depend on what stopping does to the position.
  const double position = player_->currentTime();
  player_->stop();
  player_->setCurrentDevice(device_uid);
  player_->setCurrentTime(position);
  if (!player_->play()) stop();
}

bool PresetPreview::isPlaying() const { return player_ && player_->isPlaying(); }

nlohmann::json PresetPreview::previewingPreset() const {
  // A preview that ended by itself leaves its id in place, so the player has to be asked as well.
  if (isPlaying() && !id_.empty()) return id_;
  return nullptr;
}

}  // namespace tamboril::app
