/*
 * Receives MIDI on a thread of its own and passes the parsed events as JSON to a handler that runs
 * through the main queue. Input comes from the ALSA sequencer or, when the test variable names a
 * FIFO, from lines of hexadecimal words; both paths end in receivePacket. setupMidi opens the
 * source and starts receiveLoop, which waits in poll on the source and on wake_fd_. Set-up changes
 * go back over the queue to connectMidiSources. The destructor joins the thread before it closes
 * the descriptors the thread uses, and alive_ tells jobs still queued that the object is gone.
 */
#include "app/midi_input.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "app/midi_packet_parser.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/own_fifo.h"

namespace tamboril::app {
namespace {

constexpr std::uint32_t kChannelVoice = 0x2u << 28;  // MIDI 1.0 channel voice, group 0
constexpr size_t kMaxTestLine = 65536;               // bytes of a test-source line

// Packs one message into a 32-bit word, masking each part so that it cannot spill into its
// neighbour. Status 0x9 on channel 0 with note 60 and velocity 100 gives 0x20903C64.
std::uint32_t voiceWord(unsigned status, unsigned channel, unsigned data1, unsigned data2) {
  return kChannelVoice | ((status & 0xFu) << 20) | ((channel & 0xFu) << 16) | ((data1 & 0x7Fu) << 8) | (data2 & 0x7Fu);
}

// Subscription events are left out on purpose of the true cases: connectMidiSources makes
// subscriptions itself, so counting them could make each pass bring on the next.
bool isSetupChange(snd_seq_event_type_t type) {
  switch (type) {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_EXIT:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_EXIT:
    case SND_SEQ_EVENT_PORT_CHANGE:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::uint32_t> umpWordForSequencerEvent(const snd_seq_event& event) {
  const auto& note = event.data.note;
  const auto& control = event.data.control;
  switch (event.type) {
    case SND_SEQ_EVENT_NOTEON:
      return voiceWord(0x9, note.channel, note.note, note.velocity);
    case SND_SEQ_EVENT_NOTEOFF:
      return voiceWord(0x8, note.channel, note.note, note.velocity);
    case SND_SEQ_EVENT_KEYPRESS:
      return voiceWord(0xA, note.channel, note.note, note.velocity);
    case SND_SEQ_EVENT_CONTROLLER:
      return voiceWord(0xB, control.channel, control.param, static_cast<unsigned>(control.value));
    case SND_SEQ_EVENT_PGMCHANGE:
      return voiceWord(0xC, control.channel, static_cast<unsigned>(control.value), 0);
    case SND_SEQ_EVENT_CHANPRESS:
      return voiceWord(0xD, control.channel, static_cast<unsigned>(control.value), 0);
    case SND_SEQ_EVENT_PITCHBEND: {
      // ALSA centres the bend on 0, from -8192 to 8191, while the message carries 14 unsigned
      // bits, low seven first. A centred bend becomes 8192, sent as data bytes 0x00 and 0x40.
      const unsigned bend = static_cast<unsigned>(control.value + 8192) & 0x3FFFu;
      return voiceWord(0xE, control.channel, bend & 0x7Fu, bend >> 7);
    }
    default:
      return std::nullopt;
  }
}

// Reads hexadecimal words separated by blanks, with or without "0x". One bad token rejects the
// whole line, while a blank line gives an empty list.
std::optional<std::vector<std::uint32_t>> parseTestPacketLine(const std::string& line) {
  std::vector<std::uint32_t> words;
  size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size()) break;
    size_t end = i;
    while (end < line.size() && !is_space(line[end])) ++end;
    std::string token = line.substr(i, end - i);
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) token.erase(0, 2);
    // Eight hex digits fill the 32 bits; a longer token would push its first digits out of the
    // word.
    if (token.empty() || token.size() > 8) return std::nullopt;
    std::uint32_t word = 0;
    for (const char c : token) {
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      word = (word << 4) | digit;
    }
    words.push_back(word);
    i = end;
  }
  return words;
}

MidiInput::MidiInput(platform::MainQueue& queue, EventHandler handler)
    : queue_(queue), handler_(std::move(handler)), alive_(std::make_shared<int>(0)) {}

MidiInput::~MidiInput() {
  if (thread_.joinable()) {
    // The flag ends a drainSequencer loop that is still reading, and the eventfd write ends a poll
    // that is waiting; stopping promptly needs both.
    stopping_.store(true);
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  // Jobs already queued hold only a weak pointer to this token, so those that run later find it
  // expired and leave the object alone.
  alive_.reset();
  if (seq_) {
    if (port_ >= 0) snd_seq_delete_simple_port(seq_, port_);
    snd_seq_close(seq_);
  }
  if (test_fd_ >= 0) ::close(test_fd_);
  if (test_hold_fd_ >= 0) ::close(test_hold_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool MidiInput::setupMidi() {
  // A source can be opened only once per object; a further call returns false and leaves the first
  // one running.
  if (seq_ || test_fd_ >= 0) return false;
  if (const char* path = std::getenv(kTestSourceVariable); path && *path) return setupTestSource(path);

  snd_seq_t* seq = nullptr;
  // Non-blocking mode lets drainSequencer read until the queue is empty and then return to poll,
  // instead of waiting inside ALSA.
  int status = snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
  if (status == 0) status = snd_seq_set_client_name(seq, kClientName);
  if (status != 0) {
    // seq_ is not set yet, so the destructor would not close this handle; each failure path has to
    // do so itself.
    if (seq) snd_seq_close(seq);
    platform::system_log("[tamboril] Failed to create MIDI client: %d", status);
    return false;
  }
  const int port = snd_seq_create_simple_port(seq, kPortName, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) {
    snd_seq_close(seq);
    platform::system_log("[tamboril] Failed to create MIDI input port: %d", port);
    return false;
  }
  seq_ = seq;
  port_ = port;
  client_id_ = snd_seq_client_id(seq_);
  // Set-up changes arrive as events from the System Announce port.
  snd_seq_connect_from(seq_, port_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
  // The scan follows the announce connection, so a device that appears during the scan still
  // raises an event.
  connectMidiSources();
  return startThread();
}

bool MidiInput::setupTestSource(const std::string& path) {
  if (seq_ || test_fd_ >= 0) return false;
  const platform::OwnFifo fifo = platform::open_own_fifo(path);
  if (fifo.read_fd < 0) {
    platform::system_log("[tamboril] MIDI test source %s %s; not reading it", path.c_str(), fifo.refusal.c_str());
    return false;
  }
  test_fd_ = fifo.read_fd;
  test_hold_fd_ = fifo.hold_fd;
  return startThread();
}

bool MidiInput::startThread() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return false;
  thread_ = std::thread([this] { receiveLoop(); });
  return true;
}

void MidiInput::connectMidiSources() {
  if (!seq_ || port_ < 0) return;
  snd_seq_client_info_t* client = nullptr;
  snd_seq_port_info_t* port = nullptr;
  if (snd_seq_client_info_malloc(&client) != 0) return;
  if (snd_seq_port_info_malloc(&port) != 0) {
    snd_seq_client_info_free(client);
    return;
  }
  constexpr unsigned kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
  // Starting from -1 makes the first query return the lowest client; the port query below starts
  // the same way.
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(seq_, client) >= 0) {
    const int id = snd_seq_client_info_get_client(client);
    if (id == SND_SEQ_CLIENT_SYSTEM || id == client_id_) continue;
    snd_seq_port_info_set_client(port, id);
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(seq_, port) >= 0) {
      const unsigned caps = snd_seq_port_info_get_capability(port);
      if ((caps & kReadable) != kReadable || (caps & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
      const int source = snd_seq_port_info_get_port(port);
      // Removing the link first lets a repeated scan renew it, as ALSA refuses a duplicate
      // subscription. For a new source the disconnect fails harmlessly and its result is ignored.
      snd_seq_disconnect_from(seq_, port_, id, source);
      snd_seq_connect_from(seq_, port_, id, source);
    }
  }
  snd_seq_port_info_free(port);
  snd_seq_client_info_free(client);
}

void MidiInput::receivePacket(std::span<const std::uint32_t> words) {
  parseMidiPacket(words, [this](const MidiEvent& event) {
    // The JSON is built here on the receiving thread, so the job owns its data and does not refer
    // to `event` after the callback ends.
    queue_.post([this, weak = std::weak_ptr<int>(alive_), value = event.toJson()] {
      if (weak.lock() && handler_) handler_(value);
    });
  });
}

void MidiInput::postReconnect() {
  // The scan is posted rather than run here, so the receiving thread can go on draining events.
  queue_.post([this, weak = std::weak_ptr<int>(alive_)] {
    if (weak.lock()) connectMidiSources();
  });
}

void MidiInput::receiveLoop() {
  std::vector<pollfd> fds;
  // The order matters below: the wake descriptor is at index 0, the sequencer's fill 1 to
  // seq_count, and the test FIFO, if there is one, comes last.
  fds.push_back({wake_fd_, POLLIN, 0});
  size_t seq_count = 0;
  if (seq_) {
    const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    if (count > 0) {
      fds.resize(1 + static_cast<size_t>(count));
      seq_count =
          static_cast<size_t>(snd_seq_poll_descriptors(seq_, fds.data() + 1, static_cast<unsigned>(count), POLLIN));
      fds.resize(1 + seq_count);
    }
  }
  if (test_fd_ >= 0) fds.push_back({test_fd_, POLLIN, 0});
  std::string pending;
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;  // shutdown
    bool sequencer_ready = false;
    for (size_t i = 1; i <= seq_count; ++i) sequencer_ready |= fds[i].revents != 0;
    if (sequencer_ready) drainSequencer();
    if (test_fd_ >= 0 && fds.back().revents != 0) {
      drainTestSource(pending);
      if (fds.back().revents & (POLLERR | POLLNVAL)) fds.back().fd = -1;  // poll skips it now
    }
  }
}

void MidiInput::drainSequencer() {
  while (!stopping_.load(std::memory_order_relaxed)) {
    snd_seq_event_t* event = nullptr;
    const int status = snd_seq_event_input(seq_, &event);
    if (status == -ENOSPC) continue;  // the input queue overran; read on
    // An empty queue also ends up here, as -EAGAIN, which is the normal way out.
    if (status < 0 || event == nullptr) return;
    if (isSetupChange(event->type)) {
      postReconnect();
    } else if (const std::optional<std::uint32_t> word = umpWordForSequencerEvent(*event)) {
      receivePacket(std::span<const std::uint32_t>(&*word, 1));
    }
  }
}

void MidiInput::drainTestSource(std::string& pending) {
  // One read per wake-up: the loop polls again right away while more is
  // there, and a writer that never pauses cannot keep it from its wake-up.
  // Our own writer end keeps the FIFO from ever ending.
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(test_fd_, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n > 0) pending.append(buffer, static_cast<size_t>(n));
  // Complete lines are handed on and the rest stays in `pending` for the next read:
  // "20903C64\n2080" delivers one word and keeps "2080".
  size_t start = 0;
  for (size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
    if (const auto words = parseTestPacketLine(pending.substr(start, newline - start))) receivePacket(*words);
  }
  pending.erase(0, start);
  if (pending.size() > kMaxTestLine) pending.clear();  // no packet is that long: drop it
}

}  // namespace tamboril::app
