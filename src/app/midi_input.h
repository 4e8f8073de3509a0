#pragma once
// MIDI input from every source of the ALSA sequencer: a client "Tamboril"
// with one input port "Tamboril In" connected to every readable port of
// the other clients, reconnected whenever the set-up changes (the System
// Announce port tells). A receive thread turns each sequencer event into a
// MIDI 1.0 Universal MIDI Packet word and feeds it to the packet parser, and
// every forwarded message reaches the event handler on the main queue as the
// page's "midiEvent" value, in arrival order.
//
// Without a sequencer (no /dev/snd/seq) set-up logs the failure and MIDI
// stays off. For tests the environment variable TAMBORIL_MIDI_TEST_SOURCE
// can name a FIFO to read instead of the sequencer: each line written to it
// is one packet of hexadecimal words ("20933C64 20B0077F"). Only a FIFO of
// the user's own that only they can write to is read (platform/own_fifo.h);
// any other path is refused with the reason logged.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct _snd_seq;
struct snd_seq_event;

namespace tamboril::platform {
class MainQueue;
}

namespace tamboril::app {

class MidiInput {
 public:
  static constexpr char kClientName[] = "Tamboril";
  static constexpr char kPortName[] = "Tamboril In";
  static constexpr char kTestSourceVariable[] = "TAMBORIL_MIDI_TEST_SOURCE";

  // Runs on `queue` with the "midiEvent" value of each forwarded message.
  using EventHandler = std::function<void(const nlohmann::ordered_json& value)>;

  MidiInput(platform::MainQueue& queue, EventHandler handler);
  // Ends the receive thread, then disposes of the port and the client.
  // Events still queued are dropped.
  ~MidiInput();
  MidiInput(const MidiInput&) = delete;
  MidiInput& operator=(const MidiInput&) = delete;

  // Creates the client and the port, connects the sources and starts the
  // receive thread; reads the test source instead when the environment
  // names one. False (with the failure logged) when MIDI stays off.
  bool setupMidi();
  // Reads packets from the FIFO at `path` instead of the sequencer. False
  // when it is refused (logged) or MIDI is already set up.
  bool setupTestSource(const std::string& path);
  // (Re)connects every current source to the port: disconnect, then
  // connect. Main thread; nothing without a port.
  void connectMidiSources();

  // The client's number, or -1 without a sequencer client.
  int clientId() const { return client_id_; }

  // Any thread: parses one packet and queues its events.
  void receivePacket(std::span<const std::uint32_t> words);

 private:
  bool startThread();
  void receiveLoop();
  void drainSequencer();
  void drainTestSource(std::string& pending);
  void postReconnect();

  platform::MainQueue& queue_;
  EventHandler handler_;
  std::shared_ptr<int> alive_;  // queued work holds it weakly

  _snd_seq* seq_ = nullptr;
  int client_id_ = -1;
  int port_ = -1;
  int test_fd_ = -1;
  int test_hold_fd_ = -1;  // our writer end of the test FIFO, never written to
  int wake_fd_ = -1;
  // Set before the wake-up: the receive thread leaves even while messages
  // keep arriving faster than it reads them.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The MIDI 1.0 Universal MIDI Packet word (group 0) for a sequencer channel
// event: note on and off, key pressure, control change, program change,
// channel pressure and pitch bend; none for other events.
std::optional<std::uint32_t> umpWordForSequencerEvent(const snd_seq_event& event);

// The hexadecimal words of one test-source line; none when a token is not a
// 32-bit hexadecimal number.
std::optional<std::vector<std::uint32_t>> parseTestPacketLine(const std::string& line);

}  // namespace tamboril::app
