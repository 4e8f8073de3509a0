/*
 * Keeps one atomic state per note and moves it through pure transition functions, so note events
 * and the frame loop need no lock. A note-on overwrites the state, while note-off and the frame
 * read compute the next state from the current one and therefore use compare-and-swap.
 */
#include "style/midi_note_tracker.h"

namespace quillon::core {

namespace {

bool stored(int note) { return note >= 0 && note < MidiNoteTracker::kNotes; }

NoteState after_note_off(NoteState s) {
  switch (s) {
    case NoteState::Pressed:
    case NoteState::Tapped:
      return NoteState::Tapped;
    case NoteState::Held:
    case NoteState::Off:
      break;
  }
  return NoteState::Off;
}

NoteState after_frame(NoteState s) {
  switch (s) {
    case NoteState::Pressed:
    case NoteState::Held:
      return NoteState::Held;
    case NoteState::Tapped:
    case NoteState::Off:
      break;
  }
  return NoteState::Off;
}

}  // namespace

MidiNoteTracker::MidiNoteTracker() {
  for (auto& s : states_) s.store(NoteState::Off, std::memory_order_relaxed);
}

void MidiNoteTracker::noteOn(int note) {
  if (!stored(note)) return;
  states_[static_cast<size_t>(note)].store(NoteState::Pressed, std::memory_order_relaxed);
}

void MidiNoteTracker::noteOff(int note) {
  if (!stored(note)) return;
  std::atomic<NoteState>& state = states_[static_cast<size_t>(note)];
  NoteState seen = state.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the transition is computed again from the newest state. A
  // plain load and store could erase a note-on that arrived in between.
  while (!state.compare_exchange_weak(seen, after_note_off(seen), std::memory_order_relaxed)) {
  }
}

NoteState MidiNoteTracker::evaluateAndUpdate(int note) {
  if (note < 0 || note > 127) return NoteState::Off;
  std::atomic<NoteState>& state = states_[static_cast<size_t>(note)];
  NoteState seen = state.load(std::memory_order_relaxed);
  while (!state.compare_exchange_weak(seen, after_frame(seen), std::memory_order_relaxed)) {
  }
  // Still the state from before the transition, so a Tapped note is reported once although Off is
  // already stored.
  return seen;
}

}  // namespace quillon::core
