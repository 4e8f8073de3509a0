// PLACEHOLDER: audio prompts, the input file, demos and the exports. Only
// the declarations are final; these bodies do nothing until inputs and
// exports are built. (An input change must call abandonCalibration() first;
// prompt decodes go through runBackgroundJob so that shutdown waits for them.)
#include "app/tamboril_controller.h"

namespace tamboril::app {

void TamborilController::loadAudioPrompt() {}
void TamborilController::pickInputFile() {}
void TamborilController::changeInputToFile(const std::optional<std::string>&, std::int64_t, bool) {}
void TamborilController::startDemo(std::int64_t) {}
void TamborilController::useLiveInput() {}
void TamborilController::saveAudio() {}
void TamborilController::saveTokens() {}

}  // namespace tamboril::app
