#pragma once
// The MIDI messages the page hears about, read from packets of Universal
// MIDI Packet words (MIDI 1.0 protocol): note-ons with a velocity above 0
// and control changes. Everything else is walked over by its length in
// words and skipped.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <span>

namespace tamboril::app {

struct MidiEvent {
  enum class Type { Note, ControlChange };
  Type type = Type::Note;
  int channel = 0;  // 0 to 15
  int number = 0;   // note or controller number, 0 to 127
  int value = 0;    // velocity or controller value, 0 to 127

  // The page's "midiEvent" value {"type": "note" | "cc", "channel", "number", "value"},
  // its keys in this order.
  nlohmann::ordered_json toJson() const;
  bool operator==(const MidiEvent&) const = default;
};

// The length in words of a message of UMP message type `type` (0 to 15).
int umpMessageWords(unsigned type);

// Walks one packet's words message by message and calls `emit` for each
// forwarded message, in order. A message that would run past the end of the
// packet ends the walk.
void parseMidiPacket(std::span<const std::uint32_t> words, const std::function<void(const MidiEvent&)>& emit);

}  // namespace tamboril::app
