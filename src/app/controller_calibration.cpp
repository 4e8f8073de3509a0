// PLACEHOLDER: calibration control from the page. Only the declarations are
// final; these bodies do nothing until calibration control is built.
#include "app/tamboril_controller.h"

namespace tamboril::app {

// Placeholder: will install the front end's log, progress, completion and
// offset handlers.
void TamborilController::installCalibrationHandlers() {}

// Placeholder: will start a calibration after a restart without init.
void TamborilController::startCalibration(const nlohmann::json&) {}

// Placeholder: will end a manual calibration and stop playing.
void TamborilController::confirmManualCalibration() {}

// Placeholder: will cancel the calibration and re-apply the play state.
void TamborilController::cancelCalibration() {}

}  // namespace tamboril::app
