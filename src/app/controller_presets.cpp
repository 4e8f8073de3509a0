// PLACEHOLDER: factory and user presets and the preview player. Only the
// declarations are final; these bodies do nothing (or report nothing) until
// presets are built.
#include "app/tamboril_controller.h"

namespace tamboril::app {

void TamborilController::sendPromptPresets() {}
void TamborilController::selectPresetWithId(const nlohmann::json&) {}
void TamborilController::saveUserPresetWithTitle(const std::string&) {}
void TamborilController::renameUserPreset(const nlohmann::json&, const std::string&) {}
void TamborilController::deleteUserPreset(const nlohmann::json&) {}
void TamborilController::reorderUserPresets(const nlohmann::json&) {}
void TamborilController::playPreviewWithId(const nlohmann::json&) {}
void TamborilController::stopPreview() {}
void TamborilController::routePreviewToCurrentOutputDevice() {}
bool TamborilController::presetSaveable() { return false; }
nlohmann::json TamborilController::previewingPresetState() { return nullptr; }

}  // namespace tamboril::app
