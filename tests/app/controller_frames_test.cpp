// The per-frame hand-over from the inference thread under load: a thread
// that calls the processor's per-frame callback as fast as it can, while the
// main queue runs slowly. Frames coalesce (latest wins, never an older frame
// after a newer one, at most one hop waiting on the main queue), and a
// controller destroyed while frames arrive drops them safely.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "controller_test_support.h"

namespace tamboril::app {
namespace {

using nlohmann::json;
using testing::ControllerFixture;

class ControllerFrames : public ControllerFixture {};

TEST_F(ControllerFrames, CoalesceUnderAHammeringThread) {
  make();
  const TamborilProcessor::UiUpdateCallback callback = processor().ui_update_cb_;
  ASSERT_TRUE(callback);
  // Frame i carries i as its time and in its waves.
  auto publish = [&](int i) {
    float in[16], out[16];
    for (int k = 0; k < 16; ++k) in[k] = out[k] = static_cast<float>(i);
    callback(0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, static_cast<float>(i), in, out);
  };
  constexpr int kFrames = 20000;
  queue_->drain();
  std::atomic<bool> done{false};
  std::thread inference([&] {
    for (int i = 1; i <= kFrames; ++i) publish(i);
    done = true;
  });
  size_t most_waiting = 0;
  while (!done.load()) {
    most_waiting = std::max(most_waiting, queue_->pending());
    queue_->drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a busy main thread
  }
  inference.join();
  queue_->drain();

  const auto frames = page_->events("frame");
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(most_waiting, 1u);
  double last = 0.0;
  for (const json& frame : frames) {
    const double ms = frame["frameMs"].get<double>();
    EXPECT_GT(ms, last);
    // Each frame is whole: its waves belong to the same call as its time.
    EXPECT_EQ(frame["waveIn"][15].get<double>(), ms);
    EXPECT_EQ(frame["waveOut"][0].get<double>(), ms);
    last = ms;
  }
  EXPECT_EQ(last, static_cast<double>(kFrames));  // the newest frame arrives

  // However the two threads run, frames published while the main queue
  // waits make one hop, and it delivers the newest of them.
  constexpr int kBurst = 100;
  page_->clear();
  std::thread burst([&] {
    for (int i = kFrames + 1; i <= kFrames + kBurst; ++i) publish(i);
  });
  burst.join();
  EXPECT_EQ(queue_->pending(), 1u);
  queue_->drain();
  const auto coalesced = page_->events("frame");
  ASSERT_EQ(coalesced.size(), 1u);
  EXPECT_EQ(coalesced[0]["frameMs"].get<double>(), static_cast<double>(kFrames + kBurst));
  EXPECT_EQ(coalesced[0]["waveOut"][0].get<double>(), static_cast<double>(kFrames + kBurst));
}

TEST_F(ControllerFrames, ControllerDestroyedWhileFramesArrive) {
  make();
  const TamborilProcessor::UiUpdateCallback callback = processor().ui_update_cb_;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  float in[16] = {}, out[16] = {};
  // Frames reach the page, one per drain. (Drained while a thread publishes
  // without pause, the queue would never run dry: each delivery lets the
  // next frame post a hop, which the same drain runs.)
  for (int i = 0; i < 5; ++i) {
    callback(0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, static_cast<float>(calls.fetch_add(1)), in, out);
    queue_->drain();
  }
  ASSERT_EQ(page_->events("frame").size(), 5u);
  // Then frames come as fast as a thread can publish them, and the
  // controller goes meanwhile.
  std::thread inference([&] {
    float thread_in[16] = {}, thread_out[16] = {};
    while (!stop.load()) {
      callback(0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, static_cast<float>(calls.fetch_add(1)), thread_in, thread_out);
    }
  });
  // Waited for without draining the queue, for the reason above.
  const int started = calls.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls.load() <= started + 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  if (calls.load() <= started + 1000) {
    stop = true;
    inference.join();
    FAIL() << "the publishing thread did not run";
  }
  controller_.reset();
  const size_t delivered = page_->events("frame").size();
  const int before = calls.load();
  ASSERT_TRUE(waitFor([&] { return calls.load() > before + 1000; }));
  queue_->drain();
  stop = true;
  inference.join();
  queue_->drain();
  EXPECT_EQ(page_->events("frame").size(), delivered);
}

}  // namespace
}  // namespace tamboril::app
