// Per-note states of the MIDI notes that condition the generation model.
// Note events arrive from any thread at any time; each generated frame reads
// every note once and advances it. Lock-free: one atomic per note.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace quillon::core {

enum class NoteState : uint8_t {
  Off = 0,      // not sounding
  Pressed = 1,  // note-on received, no frame has seen it yet
  Held = 2,     // sounding and already seen by a frame
  Tapped = 3,   // pressed and released before any frame saw it
};

class MidiNoteTracker {
 public:
  // Notes 0 to 131 are stored; only 0 to 127 reach a frame.
  static constexpr int kNotes = 132;

  MidiNoteTracker();

  // A note-on starts a new onset whatever the note's state was.
  void noteOn(int note);
  // Pressed becomes Tapped (a frame still sees it once), Held becomes Off.
  void noteOff(int note);
  // Returns the state a frame sees and moves Pressed to Held, Tapped to Off.
  // Only for notes 0 to 127.
  NoteState evaluateAndUpdate(int note);

 private:
  std::array<std::atomic<NoteState>, kNotes> states_;
};

}  // namespace quillon::core
