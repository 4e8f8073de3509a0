// Factory and user presets: the page's list, selection, save, rename, delete
// and reorder, and the preview of a factory preset on the output device in
// use. The files are the preset store's; this file ties them to the
// processor, the play state and the page.
#include <string>

#include "app/bundle.h"
#include "app/preset_preview.h"
#include "app/preset_store.h"
#include "app/roles.h"
#include "app/tamboril_controller.h"
#include "audio/audio_io.h"
#include "processor/tamboril_processor.h"

namespace tamboril::app {

using nlohmann::json;

// The store is created on first use and then kept, so all preset operations work on the same
// object.
PresetStore& TamborilController::presetStore() {
  if (!preset_store_) preset_store_ = std::make_unique<PresetStore>(bundleResourcesPath() + "/presets");
  return *preset_store_;
}

void TamborilController::sendPromptPresets() {
  sendStateUpdate(json{{"promptPresets", presetStore().promptPresets()}});
}

// Applies a preset: style tokens, cleared variants, roles, then the prompt shown as current. An id
// that is not a string or that the store does not know returns before the first change.
void TamborilController::selectPresetWithId(const json& id) {
  if (!id.is_string()) return;
  const std::optional<PresetSelection> selection = presetStore().selectionForId(id.get<std::string>());
  if (!selection) return;
  processor_->set_style_tokens(selection->tokens);
  resetStyleTweaks();
  // Going through applyParam also records the preset's roles in last_roles_, unless the set is
  // empty.
  applyParam(57, static_cast<float>(targetRoleForRoles(selection->roles)));
  current_prompt_ = selection->currentPrompt;
}

// Saves the processor's present style tokens and roles under the title, then selects the new
// preset. When there was nothing to save, no error appears.
void TamborilController::saveUserPresetWithTitle(const std::string& title) {
  const PresetSaveResult result = presetStore().saveUserPresetWithTitle(
      title, processor_->get_preset_tokens(), rolesForTargetRole(processor_->target_role_.load()));
  switch (result.outcome) {
    case PresetSaveResult::Outcome::Nothing:
      return;
    case PresetSaveResult::Outcome::Failed:
      reportError(result.message, "preset");
      return;
    case PresetSaveResult::Outcome::Saved:
      // The list goes out first, so the page already has the new preset when the presetSaved event
      // names its id.
      sendPromptPresets();
      selectPresetWithId(result.id);
      sendEvent("presetSaved", result.id);
      return;
  }
}

void TamborilController::renameUserPreset(const json& id, const std::string& title) {
  if (!id.is_string()) return;
  if (presetStore().renameUserPreset(id.get<std::string>(), title, current_prompt_)) sendPromptPresets();
}

void TamborilController::deleteUserPreset(const json& id) {
  if (!id.is_string()) return;
  if (presetStore().deleteUserPreset(id.get<std::string>(), current_prompt_)) sendPromptPresets();
}

void TamborilController::reorderUserPresets(const json& ids) {
  presetStore().reorderUserPresets(ids);  // a failed write leaves the order as it was
  // Sent whether or not the write succeeded, so the page returns to the stored order after a
  // failure.
  sendPromptPresets();
}

// Stops the old preview before checking the id, so an invalid or unknown id still ends in silence.
// Generated playback is stopped only once a file has been found.
void TamborilController::playPreviewWithId(const json& id) {
  stopPreview();
  if (!id.is_string()) return;
  const std::string path = presetStore().previewPathForId(id.get<std::string>());
  if (path.empty()) return;
  // Never together with the generated output.
  if (is_playing_) setPlaying(false);
  // Created with the first preview and then reused; it plays through the same audio backend as the
  // main output.
  if (!preset_preview_) preset_preview_ = std::make_unique<PresetPreview>(audio_io_->backend());
  preset_preview_->play(id.get<std::string>(), path, audio_io_->currentDeviceUID(false));
}

void TamborilController::stopPreview() {
  if (preset_preview_) preset_preview_->stop();
}

// Moves the preview to the output device now in use. Until a first preview has been played there
// is nothing to move.
void TamborilController::routePreviewToCurrentOutputDevice() {
  if (preset_preview_) preset_preview_->routeToOutputDevice(audio_io_->currentDeviceUID(false));
}

bool TamborilController::presetSaveable() {
  return PresetStore::presetSaveable(processor_->get_text_encoder_status(), processor_->get_preset_tokens());
}

// Null until a preview has been created; after that the preview object answers for itself.
json TamborilController::previewingPresetState() {
  return preset_preview_ ? preset_preview_->previewingPreset() : json(nullptr);
}

}  // namespace tamboril::app
