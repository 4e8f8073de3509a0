// MIDI input through the controller: messages from the test source reach the
// page as "midiEvent" events in the order they arrived, with their keys in
// the page's order; without a sequencer the controller starts, logs the
// failure and runs; and a controller destroyed while messages pour in tears
// MIDI down first (run under ThreadSanitizer too).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/midi_input.h"
#include "controller_test_support.h"

namespace tamboril::app {
namespace {

using nlohmann::json;
using testing::ControllerFixture;
using testing::PageLog;

// Keeps every script as the page would run it, and hands it to the page log.
class RawWebView : public WebView {
 public:
  RawWebView(std::shared_ptr<PageLog> log, std::shared_ptr<std::vector<std::string>> scripts,
             std::shared_ptr<std::mutex> mutex)
      : log_(std::move(log)), scripts_(std::move(scripts)), mutex_(std::move(mutex)) {}
  void evaluateJavaScript(const std::string& script) override {
    {
      std::lock_guard<std::mutex> lock(*mutex_);
      scripts_->push_back(script);
    }
    log_->record(script);
  }
  void loadURL(const std::string&) override {}
  void loadFileURL(const std::string&, const std::string&) override {}

 private:
  std::shared_ptr<PageLog> log_;
  std::shared_ptr<std::vector<std::string>> scripts_;
  std::shared_ptr<std::mutex> mutex_;
};

class ControllerMidi : public ControllerFixture {
 protected:
  void TearDown() override {
    ControllerFixture::TearDown();
    ::unsetenv(MidiInput::kTestSourceVariable);
    if (fifo_fd_ >= 0) ::close(fifo_fd_);
  }

  // A controller reading MIDI from a FIFO of the test's, which keeps a
  // non-blocking end of its own open for writing (and reading, so that
  // writes never fail for want of a reader).
  TamborilController& startWithTestSource() {
    const std::string fifo = base_ / "midi.fifo";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fifo_fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fifo_fd_, 0);
    ::setenv(MidiInput::kTestSourceVariable, fifo.c_str(), 1);
    controller_.reset();
    testing::resetProcessor(processor());
    ::testing::internal::CaptureStderr();
    controller_ = std::make_unique<TamborilController>(&processor(), TamborilLaunchOptions{}, services());
    controller_->viewDidAppear([this](VerdelWebHostController&, const std::string&) {
      return std::make_unique<RawWebView>(page_, scripts_, scripts_mutex_);
    });
    startup_log_ = ::testing::internal::GetCapturedStderr();
    return *controller_;
  }
  // Writes `text` whole; false when the pipe is full.
  bool write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fifo_fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  std::vector<std::string> midiScripts() const {
    std::lock_guard<std::mutex> lock(*scripts_mutex_);
    std::vector<std::string> out;
    for (const std::string& s : *scripts_)
      if (s.find("\"name\":\"midiEvent\"") != std::string::npos) out.push_back(s);
    return out;
  }

  int fifo_fd_ = -1;
  std::shared_ptr<std::vector<std::string>> scripts_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> scripts_mutex_ = std::make_shared<std::mutex>();
};

TEST_F(ControllerMidi, TestSourceMessagesReachThePageInArrivalOrder) {
  startWithTestSource();
  // Forwarded: note-ons above velocity 0 and control changes. Skipped: a
  // note-on at velocity 0, a note-off, a two-word System Exclusive message
  // whose second word looks like a note-on, a pitch bend.
  ASSERT_TRUE(write("20933C64 20B0077F\n20933C00 20800000 30010000 20954060 20E04000\n2095407F\n"));
  ASSERT_TRUE(waitFor([&] { return page_->events("midiEvent").size() >= 3; }));
  EXPECT_EQ(midiScripts().at(0),
            R"(if (window.handleNativeEvent) { window.handleNativeEvent({"name":"midiEvent","value":)"
            R"({"type":"note","channel":3,"number":60,"value":100}}); })");
  EXPECT_EQ(page_->events("midiEvent"),
            (std::vector<json>{{{"type", "note"}, {"channel", 3}, {"number", 60}, {"value", 100}},
                               {{"type", "cc"}, {"channel", 0}, {"number", 7}, {"value", 127}},
                               {{"type", "note"}, {"channel", 5}, {"number", 64}, {"value", 127}}}));

  // A burst, several messages per packet, keeps its order.
  std::string text;
  std::vector<json> expected;
  for (int i = 0; i < 400; ++i) {
    char line[48];
    std::snprintf(line, sizeof line, "209%X%02X%02X 20B%X%02X%02X\n", i % 16, i % 128, 1 + i % 127, (i + 1) % 16,
                  (3 * i) % 128, i % 128);
    text += line;
    expected.push_back({{"type", "note"}, {"channel", i % 16}, {"number", i % 128}, {"value", 1 + i % 127}});
    expected.push_back({{"type", "cc"}, {"channel", (i + 1) % 16}, {"number", (3 * i) % 128}, {"value", i % 128}});
  }
  ASSERT_TRUE(write(text));
  ASSERT_TRUE(waitFor([&] { return page_->events("midiEvent").size() >= 3 + expected.size(); }));
  const std::vector<json> got = page_->events("midiEvent");
  ASSERT_EQ(got.size(), 3 + expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[3 + i], expected[i]) << i;
}

TEST_F(ControllerMidi, WithoutASequencerTheControllerStartsLogsTheFailureAndRuns) {
  ::unsetenv(MidiInput::kTestSourceVariable);
  TamborilController& c = make();
  if (::access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "this machine has a MIDI sequencer";
  const std::string line = "[tamboril] Failed to create MIDI client: -";
  const size_t at = startup_log_.find(line);
  ASSERT_NE(at, std::string::npos) << startup_log_;
  EXPECT_EQ(startup_log_.find("MIDI input port"), std::string::npos) << startup_log_;
  // The rest runs: messages are handled, play starts.
  post({{"type", "togglePlay"}, {"value", true}});
  EXPECT_TRUE(c.isPlaying());
  EXPECT_EQ(page_->slowStates().back()["isPlaying"], true);
  EXPECT_EQ(c.errors(), json::object());
}

TEST_F(ControllerMidi, DestroyedWhileMessagesPourInMidiGoesFirst) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    if (fifo_fd_ >= 0) ::close(fifo_fd_);
    fifo_fd_ = -1;
    ::unlink((base_ / "midi.fifo").c_str());
    startWithTestSource();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop.load()) {
        if (!write("20933C64 20B0077F 2091017F\n")) std::this_thread::yield();  // the pipe is full
      }
    });
    // Messages are being forwarded: the main queue fills (it is not run
    // here, or the flood would keep it busy for good).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (queue_->pending() < 30 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(queue_->pending(), 30u);
    controller_.reset();
    stop = true;
    writer.join();
    // What was queued before the end is dropped without reaching anything.
    queue_->drain();
    EXPECT_TRUE(page_->events("midiEvent").empty());
    EXPECT_EQ(queue_->pending(), 0u);
  }
}

}  // namespace
}  // namespace tamboril::app
