// The per-note state table: every state under every event.
#include "style/midi_note_tracker.h"

#include <gtest/gtest.h>

namespace {

using quillon::core::MidiNoteTracker;
using quillon::core::NoteState;

// Brings note 60 of a new tracker into `state`.
void enter(MidiNoteTracker& t, NoteState state) {
  // Each state is reached through the tracker's own events, so a row also relies on the steps that
  // lead into it. For Held, the first evaluateAndUpdate reports Pressed and leaves the note Held
  // behind.
  switch (state) {
    case NoteState::Off:
      break;
    case NoteState::Pressed:
      t.noteOn(60);
      break;
    case NoteState::Held:
      t.noteOn(60);
      t.evaluateAndUpdate(60);
      break;
    case NoteState::Tapped:
      t.noteOn(60);
      t.noteOff(60);
      break;
  }
}

TEST(MidiNoteTracker, TransitionTable) {
  using S = NoteState;
  // The fields after_on and after_off are what the next frame reads once that event has arrived in
  // `state`; seen and after_frame are two successive reads with no event between them.
  struct Row {
    S state;
    S after_on, after_off;
    S seen, after_frame;
  };
  const Row rows[] = {
      {S::Off, S::Pressed, S::Off, S::Off, S::Off},
      {S::Pressed, S::Pressed, S::Tapped, S::Pressed, S::Held},
      {S::Held, S::Pressed, S::Off, S::Held, S::Held},
      {S::Tapped, S::Pressed, S::Tapped, S::Tapped, S::Off},
  };
  for (const Row& r : rows) {
    const int s = static_cast<int>(r.state);
    {
      // Every check needs a new tracker, because evaluateAndUpdate changes the state it reports.
      MidiNoteTracker t;
      enter(t, r.state);
      t.noteOn(60);
      EXPECT_EQ(t.evaluateAndUpdate(60), r.after_on) << s;
    }
    {
      MidiNoteTracker t;
      enter(t, r.state);
      t.noteOff(60);
      EXPECT_EQ(t.evaluateAndUpdate(60), r.after_off) << s;
    }
    {
      MidiNoteTracker t;
      enter(t, r.state);
      // A tap shows for one frame: Tapped is read first, then Off. Pressed likewise turns into
      // Held.
      EXPECT_EQ(t.evaluateAndUpdate(60), r.seen) << s;
      EXPECT_EQ(t.evaluateAndUpdate(60), r.after_frame) << s;
    }
  }
}

TEST(MidiNoteTracker, NotesOutsideTheTableAreIgnoredAndNeighboursUntouched) {
  MidiNoteTracker t;
  for (int note : {-1, 132, 1000, -128}) {
    t.noteOn(note);
    t.noteOff(note);
  }
  t.noteOn(130);  // stored, but not a frame's note
  t.noteOn(127);
  // Stops before 127, the one note in this range that was left pressed.
  for (int n = 0; n < 127; ++n) EXPECT_EQ(t.evaluateAndUpdate(n), NoteState::Off) << n;
  EXPECT_EQ(t.evaluateAndUpdate(127), NoteState::Pressed);
  EXPECT_EQ(t.evaluateAndUpdate(128), NoteState::Off);
  EXPECT_EQ(t.evaluateAndUpdate(-1), NoteState::Off);
}

}  // namespace
