#pragma once
// Hands the processor's per-frame values from the inference thread to the
// main thread, latest frame wins. The inference thread never waits and never
// takes a lock: it writes into one of three slots and swaps it in with one
// atomic exchange (a triple buffer). At most one hop to the main queue is
// outstanding: while one is pending, newer frames replace the unsent one
// instead of queueing behind it, so a main thread that falls behind sees
// fewer frames, never a growing backlog.

#include <array>
#include <atomic>
#include <cstdint>

namespace tamboril::app {

struct FrameValues {
  // Raw input L/R, model input L/R, output L/R.
  std::array<float, 6> peaks{};
  float frame_ms = 0.0f;
  std::array<float, 16> wave_in{};
  std::array<float, 16> wave_out{};
};

class FrameMailbox {
 public:
  // Inference thread. Stores `frame` as the latest; true when the caller
  // must post a hop to the main queue (none is pending).
  bool publish(const FrameValues& frame);

  // Main thread, at the start of a hop: from here on a new frame needs a
  // new hop.
  void beginDelivery();
  // Main thread: the latest frame not taken yet; false when there is none.
  bool take(FrameValues& out);

  // Frames published and hops asked for, for tests.
  std::uint64_t published() const { return published_.load(std::memory_order_relaxed); }
  std::uint64_t hopsRequested() const { return hops_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::uint8_t kFresh = 4;  // the middle slot holds an untaken frame

  std::array<FrameValues, 3> slots_;
  std::uint8_t back_ = 0;                // written by the inference thread only
  std::atomic<std::uint8_t> middle_{1};  // slot index | kFresh
  std::uint8_t front_ = 2;               // read by the main thread only
  std::atomic<bool> hop_pending_{false};
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> hops_{0};
};

}  // namespace tamboril::app
