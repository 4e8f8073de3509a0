// Note events from another thread while frames are generated: every tap is
// seen by exactly one frame, whenever it lands. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "style/generation_test_support.h"
#include "support/captured_output.h"

namespace {

using quillon::core::MLXEngine;
using tamboril::testing::Captured;
using tamboril::testing::Frame;
using tamboril::testing::generate;
using tamboril::testing::GenerationFixtures;

TEST(NoteEvents, TapsFromAnotherThreadAtOneKilohertzEachReachOneFrame) {
  GenerationFixtures fixtures;
  MLXEngine engine;
  {
    Captured out, err(true);
    ASSERT_TRUE(engine.load_model(fixtures.model("echo").c_str()));
  }
  engine.set_onset_mode(1);
  constexpr int kFrames = 500;
  constexpr int kNotes = 128;

  std::atomic<int> frames_done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> tapped{0};
  std::vector<int> taps(kNotes, 0);
  std::thread tapper([&] {
    // A note is tapped again only once a whole frame has begun after its last
    // tap, so two taps of one note never fall between the same two frames.
    std::vector<int> seen_after(kNotes, 0);
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; !stop.load(); ++k) {
      const int note = k % kNotes;
      while (frames_done.load() < seen_after[note] && !stop.load()) std::this_thread::yield();
      if (stop.load()) break;
      engine.set_note_on(note);
      engine.set_note_off(note);
      ++taps[note];
      tapped.fetch_add(1);
      seen_after[note] = frames_done.load() + 2;
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);  // the pace of the events, not a wait for anything
    }
  });

  std::vector<std::vector<int>> notes;
  auto run_frame = [&] {
    Frame f = generate(engine, false);
    EXPECT_TRUE(f.ok);
    const auto e = f.echo();
    notes.emplace_back(e.cond.begin() + 12, e.cond.begin() + 140);
    frames_done.fetch_add(1);
  };
  // The frames begin once the tapper runs, so that taps land among them
  // however late the tapper thread is first scheduled.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tapped.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const bool tapper_started = tapped.load() > 0;
  for (int i = 0; tapper_started && i < kFrames; ++i) run_frame();
  stop.store(true);
  tapper.join();
  ASSERT_TRUE(tapper_started);
  run_frame();  // takes up the taps that landed after the last frame

  std::vector<int> onsets(kNotes, 0);
  int total_taps = 0;
  for (const auto& frame : notes) {
    for (int n = 0; n < kNotes; ++n) {
      const int cell = frame[static_cast<size_t>(n)];
      // Masked, an onset, or (when the release came after a frame's read) held.
      EXPECT_TRUE(cell == 6 || cell == 9 || cell == 8) << cell;
      if (cell == 9) ++onsets[static_cast<size_t>(n)];
    }
  }
  for (int n = 0; n < kNotes; ++n) total_taps += taps[static_cast<size_t>(n)];
  EXPECT_EQ(onsets, taps);
  EXPECT_GT(total_taps, 0);
  // After the flush every note is at rest.
  const auto last = generate(engine, false).echo();
  EXPECT_EQ(std::vector<int>(last.cond.begin() + 12, last.cond.begin() + 140), std::vector<int>(kNotes, 6));
}

}  // namespace
