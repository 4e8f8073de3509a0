/*
 * Cuts a packet into messages by the type in the top four bits of each message's first word, and
 * unpacks the fields of the forwarded ones with shifts and masks. No state is kept between
 * packets, so a message has to arrive whole in one packet.
 */
#include "app/midi_packet_parser.h"

namespace tamboril::app {

nlohmann::ordered_json MidiEvent::toJson() const {
  return {{"type", type == Type::Note ? "note" : "cc"}, {"channel", channel}, {"number", number}, {"value", value}};
}

int umpMessageWords(unsigned type) {
  switch (type & 0xFu) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x6:
    case 0x7:
      return 1;
    case 0x3:
    case 0x4:
    case 0x8:
    case 0x9:
    case 0xA:
      return 2;
    case 0xB:
    case 0xC:
      return 3;
    default:  // 0x5, 0xD, 0xE, 0xF
      return 4;
  }
}

void parseMidiPacket(std::span<const std::uint32_t> words, const std::function<void(const MidiEvent&)>& emit) {
  size_t i = 0;
  while (i < words.size()) {
    const std::uint32_t word = words[i];
    const unsigned type = word >> 28;
    const auto length = static_cast<size_t>(umpMessageWords(type));
    if (length > words.size() - i) return;  // cut short: nothing more to read in this packet
    i += length;
    if (type != 0x2) continue;
    // For 0x20933C64 the type is 2 and the status 9, a note-on: channel 3, number 0x3C = 60, value
    // 0x64 = 100.
    const unsigned status = (word >> 20) & 0xFu;
    MidiEvent event;
    event.channel = static_cast<int>((word >> 16) & 0xFu);
    event.number = static_cast<int>((word >> 8) & 0x7Fu);
    event.value = static_cast<int>(word & 0x7Fu);
    if (status == 0xB) {
      event.type = MidiEvent::Type::ControlChange;
    } else if (status == 0x9 && event.value > 0) {
      event.type = MidiEvent::Type::Note;
    } else {
      // A note-on with velocity 0, which MIDI uses as a note-off, lands here too.
      continue;
    }
    emit(event);
  }
}

}  // namespace tamboril::app
