// The MIDI packet parser over Universal MIDI Packet words, and the words
// made from ALSA sequencer events.
#include "app/midi_packet_parser.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/midi_input.h"

namespace tamboril::app {
namespace {

using Type = MidiEvent::Type;

// Collects the events in the order the parser hands them over. The span sets how many words belong
// to the packet, so a test can offer fewer than the memory holds.
std::vector<MidiEvent> parse(std::span<const std::uint32_t> words) {
  std::vector<MidiEvent> events;
  parseMidiPacket(words, [&](const MidiEvent& e) { events.push_back(e); });
  return events;
}

// In 0x20933C64 the nibbles 2, 0, 9 and 3 are message type, group, note on and channel; 0x3C is
// note 60 and 0x64 velocity 100. A note on with velocity 0 means a note off in MIDI and is dropped
// like one.
TEST(MidiPacketParser, ForwardsNoteOnsAndControlChangesOnly) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> words;
    std::vector<MidiEvent> expected;
  };
  // Several rows put note-like words inside longer messages, so a walk that moved on one word at a
  // time would report false notes. After 0x50000000, four words long, the three 0x20933C64 are
  // skipped and 0x20B00A0B is read next: controller 10, value 11.
  const std::vector<Case> cases = {
      {"note on, channel 3, note 60, velocity 100", {0x20933C64}, {{Type::Note, 3, 60, 100}}},
      {"note on with velocity 0", {0x20933C00}, {}},
      {"note off", {0x20833C40}, {}},
      {"pitch bend", {0x20E00040}, {}},
      {"key pressure, program change, channel pressure", {0x20A33C10, 0x20C50500, 0x20D07F00}, {}},
      {"control change, channel 0, controller 7, value 127", {0x20B0077F}, {{Type::ControlChange, 0, 7, 127}}},
      {"the group is ignored", {0x2F9F7F01}, {{Type::Note, 15, 127, 1}}},
      {"System Exclusive whose second word begins with the nibble 2", {0x30160102, 0x20933C64}, {}},
      {"three channel voice words in order",
       {0x20903C64, 0x20B1017F, 0x20924001},
       {{Type::Note, 0, 60, 100}, {Type::ControlChange, 1, 1, 127}, {Type::Note, 2, 64, 1}}},
      {"a MIDI 2.0 note on (two words) is skipped whole",
       {0x40903C00, 0x20B0077F, 0x20B00101},
       {{Type::ControlChange, 0, 1, 1}}},
      {"utility and system messages take one word",
       {0x00000000, 0x10F80000, 0x20B00203},
       {{Type::ControlChange, 0, 2, 3}}},
      {"a four-word message skips four words",
       {0x50000000, 0x20933C64, 0x20933C64, 0x20933C64, 0x20B00A0B},
       {{Type::ControlChange, 0, 10, 11}}},
      {"three-word messages", {0xB0000000, 0x20933C64, 0x20933C64, 0x20B00C0D}, {{Type::ControlChange, 0, 12, 13}}},
      {"an empty packet", {}, {}},
      // The length runs past the packet's end: the walk stops there.
      {"a cut-off message ends the packet", {0x20B00102, 0x40903C00}, {{Type::ControlChange, 0, 1, 2}}},
      {"a cut-off four-word message", {0xF0000000, 0x20933C64, 0x20933C64}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse(c.words), c.expected);
  }
}

// The parser never reads a word beyond the packet, even when the memory
// after it holds a message.
TEST(MidiPacketParser, StopsAtThePacketsEndWhenAMessageRunsPastIt) {
  // 0x30010000 announces two words, but the first span ends right after it. A walk that ignored
  // the end would skip the third word and forward the fourth as a note.
  const std::uint32_t memory[] = {0x20B00102, 0x30010000, 0x20933C64, 0x20933C64};
  EXPECT_EQ(parse(std::span<const std::uint32_t>(memory, 2)), (std::vector<MidiEvent>{{Type::ControlChange, 0, 1, 2}}));
  EXPECT_EQ(parse(std::span<const std::uint32_t>(memory + 1, 1)), std::vector<MidiEvent>{});
}

// The index is the top nibble of a message's first word. A wrong length would put the walk out of
// step for the words that follow.
TEST(MidiPacketParser, MessageLengthsFollowTheMessageType) {
  const int expected[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
  for (unsigned type = 0; type < 16; ++type) EXPECT_EQ(umpMessageWords(type), expected[type]) << type;
}

// Keys in the order "type", "channel", "number", "value".
TEST(MidiPacketParser, EventValueForThePage) {
  EXPECT_EQ(MidiEvent({Type::Note, 3, 60, 100}).toJson().dump(),
            R"({"type":"note","channel":3,"number":60,"value":100})");
  EXPECT_EQ(MidiEvent({Type::ControlChange, 0, 7, 127}).toJson().dump(),
            R"({"type":"cc","channel":0,"number":7,"value":127})");
}

TEST(MidiSequencerEvents, BecomeMidiOneChannelVoiceWords) {
  // The event starts zeroed. Note and control data share one union, so each event fills just the
  // member its type uses.
  auto event = [](snd_seq_event_type_t type) {
    snd_seq_event_t e{};
    e.type = type;
    return e;
  };
  snd_seq_event_t on = event(SND_SEQ_EVENT_NOTEON);
  on.data.note = {3, 60, 100, 0, 0};
  snd_seq_event_t quiet = on;
  quiet.data.note.velocity = 0;
  snd_seq_event_t off = event(SND_SEQ_EVENT_NOTEOFF);
  off.data.note = {3, 60, 64, 0, 0};
  snd_seq_event_t cc = event(SND_SEQ_EVENT_CONTROLLER);
  cc.data.control = {0, {0, 0, 0}, 7, 127};
  snd_seq_event_t bend = event(SND_SEQ_EVENT_PITCHBEND);
  // ALSA centres a bend on 0, while the MIDI word holds 0 to 16383, so -8192 becomes 0 and both
  // data bytes are zero.
  bend.data.control = {2, {0, 0, 0}, 0, -8192};
  snd_seq_event_t program = event(SND_SEQ_EVENT_PGMCHANGE);
  program.data.control = {9, {0, 0, 0}, 0, 42};
  snd_seq_event_t clock = event(SND_SEQ_EVENT_CLOCK);
  snd_seq_event_t sysex = event(SND_SEQ_EVENT_SYSEX);

  EXPECT_EQ(umpWordForSequencerEvent(on), 0x20933C64u);
  // Velocity 0 stays a note on here; dropping it is left to the parser.
  EXPECT_EQ(umpWordForSequencerEvent(quiet), 0x20933C00u);
  EXPECT_EQ(umpWordForSequencerEvent(off), 0x20833C40u);
  EXPECT_EQ(umpWordForSequencerEvent(cc), 0x20B0077Fu);
  EXPECT_EQ(umpWordForSequencerEvent(bend), 0x20E20000u);
  EXPECT_EQ(umpWordForSequencerEvent(program), 0x20C92A00u);
  EXPECT_FALSE(umpWordForSequencerEvent(clock));
  EXPECT_FALSE(umpWordForSequencerEvent(sysex));

  // Through the parser: only the note on with a velocity and the control change.
  std::vector<MidiEvent> forwarded;
  // The clock and the SysEx event are left out because they give no word, and the loop reads the
  // optional without checking it.
  for (const snd_seq_event_t& e : {on, quiet, off, cc, bend, program}) {
    const std::uint32_t word = *umpWordForSequencerEvent(e);
    const auto got = parse(std::span<const std::uint32_t>(&word, 1));
    forwarded.insert(forwarded.end(), got.begin(), got.end());
  }
  EXPECT_EQ(forwarded, (std::vector<MidiEvent>{{Type::Note, 3, 60, 100}, {Type::ControlChange, 0, 7, 127}}));
}

// A blank line succeeds with an empty list, while a bad line gives no list. Nine digits exceed 32
// bits, "0x" has no digits, and "-1" is refused although strtoul would accept the sign.
TEST(MidiTestSource, LinesAreHexadecimalWords) {
  EXPECT_EQ(parseTestPacketLine("20933C64 0x20b0077f\t1"), (std::vector<std::uint32_t>{0x20933C64, 0x20B0077F, 1}));
  EXPECT_EQ(parseTestPacketLine("  "), std::vector<std::uint32_t>{});
  for (const char* bad : {"123456789", "2093zz64", "0x", "-1"}) EXPECT_FALSE(parseTestPacketLine(bad)) << bad;
}

}  // namespace
}  // namespace tamboril::app
