/*
 * Exercises a worker pool that hands results to the main queue, and a group counter that reports
 * when its members have left. Atomics carry the counts between threads.
 */
#include "platform/background_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/main_queue.h"

namespace tamboril::platform {
namespace {

TEST(BackgroundQueue, RunsTasksConcurrentlyAndDeliversResultsOnTheMainQueue) {
  GMainContext* context = g_main_context_new();
  {
    // The inner block destroys the pool first, then the main queue, and only then is the context
    // released.
    MainQueue main(context);
    BackgroundQueue pool(4);
    std::atomic<int> inside{0}, peak{0};
    std::set<int> results;
    // The first two tasks stay until both are inside (or a generous bound
    // has passed): with four workers they run side by side, however late
    // any worker starts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 32; ++i) {
      pool.post([&, i] {
        int now = ++inside;
        int p = peak.load();
        // Raises peak to now; a failed exchange reloads p, so the loop ends once another task has
        // recorded as much.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        while (i < 2 && peak.load() < 2 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --inside;
        main.post([&, i] { results.insert(i); });
      });
    }
    // Once the pool is idle every result has been posted, so one drain collects all 32 without a
    // lock on the set.
    pool.wait_idle();
    main.drain();
    EXPECT_EQ(results.size(), 32u);
    EXPECT_GT(peak.load(), 1);
  }
  g_main_context_unref(context);
}

TEST(BackgroundQueue, ShutdownRunsQueuedWorkThenDropsNewPosts) {
  std::atomic<int> ran{0};
  BackgroundQueue pool(1);
  for (int i = 0; i < 20; ++i) pool.post([&] { ++ran; });
  pool.shutdown();
  EXPECT_EQ(ran.load(), 20);
  pool.post([&] { ++ran; });
  EXPECT_EQ(ran.load(), 20);
}

TEST(TaskGroup, NotifiesOnceTheLastMemberLeaves) {
  TaskGroup group;
  BackgroundQueue pool(3);
  std::atomic<int> done{0};
  std::atomic<int> notified{0};
  for (int i = 0; i < 6; ++i) {
    // Entering before posting keeps a quick task from leaving first.
    group.enter();
    pool.post([&] {
      ++done;
      group.leave();
    });
  }
  group.notify([](std::function<void()> task) { task(); },
               [&] {
                 EXPECT_EQ(done.load(), 6);
                 ++notified;
               });
  EXPECT_TRUE(group.wait(5000));
  // The last leave may still be running the notification on a worker.
  pool.wait_idle();
  EXPECT_EQ(notified.load(), 1);
  // With nothing outstanding, notify runs at once.
  group.notify([](std::function<void()> task) { task(); }, [&] { ++notified; });
  EXPECT_EQ(notified.load(), 2);
}

}  // namespace
}  // namespace tamboril::platform
