// PLACEHOLDER: MIDI input. Only the declaration is final; nothing is set up
// until MIDI input is built.
#include "app/tamboril_controller.h"

namespace tamboril::app {

void TamborilController::setupMidi() {}

}  // namespace tamboril::app
