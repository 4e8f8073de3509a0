// MIDI input: set-up without a sequencer, and the forwarding path from the
// receive thread to the main queue, fed by the test source (a FIFO).
#include "app/midi_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/main_queue.h"
#include "support/captured_output.h"
#include "support/temp_dir.h"

namespace tamboril::app {
namespace {

using nlohmann::ordered_json;

class MidiInputTest : public ::testing::Test {
 protected:
  MidiInputTest() : context_(g_main_context_new()), queue_(std::make_unique<platform::MainQueue>(context_)) {}
  ~MidiInputTest() override {
    queue_.reset();
    g_main_context_unref(context_);
  }

  std::unique_ptr<MidiInput> makeInput() {
    return std::make_unique<MidiInput>(*queue_, [this](const ordered_json& value) { events_.push_back(value); });
  }
  // A FIFO with a writer end the test keeps.
  std::string makeFifo() {
    const std::string path = tmp_ / "midi.fifo";
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  bool waitForEvents(size_t count) {
    return queue_->run_until([&] { return events_.size() >= count; }, 10000);
  }

  GMainContext* context_;
  std::unique_ptr<platform::MainQueue> queue_;
  testing::TempDir tmp_;
  std::vector<ordered_json> events_;  // keys in the order the page gets them
};

TEST_F(MidiInputTest, WithoutASequencerSetUpLogsTheFailureAndStaysOff) {
  unsetenv(MidiInput::kTestSourceVariable);
  auto input = makeInput();
  testing::Captured err(true);
  const bool up = input->setupMidi();
  const std::string logged = err.take();
  if (::access("/dev/snd/seq", F_OK) == 0) {
    // A machine with a sequencer: the client and its port exist.
    EXPECT_TRUE(up) << logged;
    EXPECT_GE(input->clientId(), 0);
    return;
  }
  EXPECT_FALSE(up);
  EXPECT_EQ(input->clientId(), -1);
  // The line carries the status (alsa-lib may write a line of its own before it).
  const std::string prefix = "\n[tamboril] Failed to create MIDI client: -";
  const size_t at = ("\n" + logged).find(prefix);
  ASSERT_NE(at, std::string::npos) << logged;
  EXPECT_LT(std::stoi(logged.substr(at + prefix.size() - 2)), 0) << logged;
  EXPECT_EQ(logged.find("[tamboril]", at + 1), std::string::npos) << logged;
  input->connectMidiSources();  // nothing to connect, nothing happens
  input.reset();
  EXPECT_EQ(queue_->drain(), 0u);
}

// Packets written in pieces, lines split mid-word, arrive as events in the
// order they were written, on the main queue.
TEST_F(MidiInputTest, TestSourceEventsArriveInOrderOnTheMainQueue) {
  const std::string fifo = makeFifo();
  setenv(MidiInput::kTestSourceVariable, fifo.c_str(), 1);
  auto input = makeInput();
  const bool up = input->setupMidi();
  unsetenv(MidiInput::kTestSourceVariable);
  ASSERT_TRUE(up);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  writeAll(writer, "20933C64\n");
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(events_[0].dump(), R"({"type":"note","channel":3,"number":60,"value":100})");

  // 300 messages: note-ons with rising numbers, a control change after
  // every third, and skipped messages between them.
  std::string text;
  std::vector<ordered_json> expected;
  for (int i = 0; i < 300; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "2091%02X%02X 20933C00 20B2%02X%02X 30010000 20800000\n", i % 128, 1 + i % 127,
                  i % 128, i % 100);
    text += line;
    expected.push_back({{"type", "note"}, {"channel", 1}, {"number", i % 128}, {"value", 1 + i % 127}});
    expected.push_back({{"type", "cc"}, {"channel", 2}, {"number", i % 128}, {"value", i % 100}});
  }
  for (size_t at = 0; at < text.size(); at += 37) writeAll(writer, text.substr(at, 37));
  ASSERT_TRUE(waitForEvents(1 + expected.size()));
  ASSERT_EQ(events_.size(), 1 + expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(events_[1 + i].dump(), expected[i].dump()) << i;

  // A line that is not hexadecimal words is dropped, the next one arrives.
  writeAll(writer, "not midi\n20B0077F\n");
  ASSERT_TRUE(waitForEvents(2 + expected.size()));
  EXPECT_EQ(events_.back().dump(), R"({"type":"cc","channel":0,"number":7,"value":127})");

  ::close(writer);
  input.reset();  // the receive thread ends
}

TEST_F(MidiInputTest, EventsQueuedBeforeDestructionAreDropped) {
  auto input = makeInput();
  const std::uint32_t words[] = {0x20933C64, 0x20B0077F};
  input->receivePacket(words);
  EXPECT_EQ(queue_->pending(), 2u);
  input.reset();
  queue_->drain();
  EXPECT_TRUE(events_.empty());
}

TEST_F(MidiInputTest, ShutsDownWhileTheSourceIsIdle) {
  auto input = makeInput();
  ASSERT_TRUE(input->setupTestSource(makeFifo()));
  EXPECT_FALSE(input->setupMidi());  // once per object
}

// Only a FIFO of the user's own that nobody else may write to is read:
// anything else is refused with its reason, and no thread reads it.
TEST_F(MidiInputTest, TheTestSourceIsOnlyAFifoOfTheUsersOwn) {
  const std::string file = tmp_ / "packets.txt";
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fputs("20B00101\n", f);
  std::fclose(f);
  const std::string open_fifo = tmp_ / "open.fifo";
  ASSERT_EQ(::mkfifo(open_fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(open_fifo.c_str(), 0666), 0);  // past the umask
  const std::string link = tmp_ / "link.fifo";
  ASSERT_EQ(::symlink(makeFifo().c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::string why;
  };
  const std::vector<Case> cases = {
      {file, "is not a FIFO"},
      {tmp_ / "absent", "does not exist"},
      {open_fifo, "is writable by group or others"},
      {link, "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto input = makeInput();
    testing::Captured err(true);
    EXPECT_FALSE(input->setupTestSource(c.path));
    EXPECT_EQ(err.take(), "[tamboril] MIDI test source " + c.path + " " + c.why + "; not reading it\n");
  }
  EXPECT_EQ(queue_->drain(), 0u);
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace tamboril::app
