#pragma once
// The running preset preview: at most one player, the id it was started
// for, and the rule that makes it follow the output device. The controller
// decides whether a preview may start (it stops the generated output first)
// and hands over the preview file and the output device in use.
//
// Main thread only.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "app/preview_player.h"
#include "audio/device_backend.h"

namespace tamboril::app {

class PresetPreview {
 public:
  explicit PresetPreview(std::shared_ptr<audio::DeviceBackend> backend);
  ~PresetPreview();
  PresetPreview(const PresetPreview&) = delete;
  PresetPreview& operator=(const PresetPreview&) = delete;

  // Stops any preview, then plays `path` for preset `id` on the output device
  // `device_uid` (empty: the default output). Logs when the file cannot be
  // loaded or the player does not start; false then.
  bool play(const std::string& id, const std::string& path, const std::string& device_uid);
  // Stops and drops the player; no preset is being previewed afterwards.
  void stop();
  // Moves a playing preview to `device_uid`, resuming where it was: stops
  // it when there is no device, does nothing when it is already there.
  void routeToOutputDevice(const std::string& device_uid);

  // True while the player plays (a preview that ended by itself is not).
  bool isPlaying() const;
  // The page's "previewingPreset": the id while the player plays, else null.
  nlohmann::json previewingPreset() const;
  // The id whose preview was started last ("" after stop()).
  const std::string& previewingPresetId() const { return id_; }
  // The running player, for inspection; nullptr when none.
  const PreviewPlayer* player() const { return player_.get(); }

 private:
  std::shared_ptr<audio::DeviceBackend> backend_;
  std::unique_ptr<PreviewPlayer> player_;
  std::string id_;
};

}  // namespace tamboril::app
