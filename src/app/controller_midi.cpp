// MIDI input: note-ons and control changes from every MIDI source reach the
// page as "midiEvent" events, in the order they arrived. Nothing else in the
// application listens to MIDI.
#include "app/midi_input.h"
#include "app/tamboril_controller.h"

namespace tamboril::app {

void TamborilController::setupMidi() {
  std::weak_ptr<int> alive = alive_;
  midi_input_ = std::make_unique<MidiInput>(queue(), [this, alive](const nlohmann::ordered_json& value) {
    if (!alive.lock() || shut_down_) return;
    sendEventInOrder("midiEvent", value);
  });
  // Without a client and port MIDI stays off for the run (the failure is
  // logged).
  if (!midi_input_->setupMidi()) midi_input_.reset();
}

}  // namespace tamboril::app
