#include "platform/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tamboril::platform {
namespace {

// A private main context per test, so nothing leaks between tests.
class MainQueueTest : public ::testing::Test {
 protected:
  MainQueueTest() : context_(g_main_context_new()), queue_(std::make_unique<MainQueue>(context_)) {}
  ~MainQueueTest() override {
    queue_.reset();
    g_main_context_unref(context_);
  }
  GMainContext* context_;
  std::unique_ptr<MainQueue> queue_;
};

TEST_F(MainQueueTest, PostsFromManyThreadsRunInPostingOrderPerThread) {
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue_->post([&, t, i] {
          seen[t].push_back(i);
          ++total;
        });
      }
    });
  }
  // Run the loop while the posts arrive, as the application does.
  EXPECT_TRUE(queue_->run_until([&] { return total.load() == kThreads * kPerThread; }, 20000));
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST_F(MainQueueTest, TasksPostedByTasksRunAfterEarlierOnes) {
  std::vector<int> order;
  queue_->post([&] {
    order.push_back(1);
    queue_->post([&] { order.push_back(3); });
  });
  queue_->post([&] { order.push_back(2); });
  EXPECT_EQ(queue_->drain(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(MainQueueTest, DrainWorksWithoutAMainLoop) {
  int ran = 0;
  for (int i = 0; i < 10; ++i) queue_->post([&] { ++ran; });
  EXPECT_EQ(queue_->pending(), 10u);
  queue_->drain();
  EXPECT_EQ(ran, 10);
  // The idle source scheduled for those tasks finds nothing left to do.
  EXPECT_TRUE(queue_->run_until([] { return false; }, 20) == false);
  EXPECT_EQ(ran, 10);
}

TEST_F(MainQueueTest, PostAfterShutdownIsDroppedAndPendingTasksNeverRun) {
  auto flag = std::make_shared<int>(0);
  queue_->post([flag] { ++*flag; });
  queue_->shutdown();
  queue_->post([flag] { ++*flag; });
  EXPECT_TRUE(queue_->is_shut_down());
  EXPECT_EQ(queue_->pending(), 0u);
  queue_->run_until([] { return false; }, 30);
  EXPECT_EQ(*flag, 0);
  EXPECT_EQ(flag.use_count(), 1);  // dropped tasks released what they held
}

TEST_F(MainQueueTest, SourcesOutliveTheQueueSafely) {
  int ran = 0;
  queue_->post([&] { ++ran; });
  queue_.reset();  // the idle source is still attached to the context
  for (int i = 0; i < 5; ++i) g_main_context_iteration(context_, FALSE);
  EXPECT_EQ(ran, 0);
}

TEST_F(MainQueueTest, TimersFireOnTheContextAndCancel) {
  int once = 0, repeats = 0;
  queue_->after(5, [&] { ++once; });
  uint64_t id = queue_->start_timer(2, [&] { ++repeats; });
  EXPECT_TRUE(queue_->run_until([&] { return once == 1 && repeats >= 3; }, 5000));
  queue_->cancel_timer(id);
  int frozen = repeats;
  queue_->run_until([] { return false; }, 30);
  EXPECT_EQ(repeats, frozen);
  EXPECT_EQ(once, 1);
}

// A signal raised by another thread wakes a main loop that sleeps in its
// poll (no task was posted): the handler runs on the loop's thread. A
// timer stands by so that a missing wake-up fails the test instead of
// hanging it.
TEST_F(MainQueueTest, SignalWakesASleepingLoop) {
  std::thread::id handler_thread;
  int runs = 0;
  MainQueue::Signal signal(*queue_, [&] {
    handler_thread = std::this_thread::get_id();
    ++runs;
  });
  bool timed_out = false;
  const uint64_t watchdog = queue_->start_timer(20000, [&] { timed_out = true; });
  std::thread raiser([&] { signal.raise(); });
  while (runs == 0 && !timed_out) g_main_context_iteration(context_, TRUE);
  raiser.join();
  queue_->cancel_timer(watchdog);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
}

// Raises from several threads before the queue runs: one handler run per
// signal, and nothing more until it is raised again.
TEST_F(MainQueueTest, SignalRaisesCoalesceUntilTheHandlerRuns) {
  int a_runs = 0, b_runs = 0;
  MainQueue::Signal a(*queue_, [&] { ++a_runs; });
  MainQueue::Signal b(*queue_, [&] { ++b_runs; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) a.raise();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(queue_->drain(), 1u);
  EXPECT_EQ(a_runs, 1);
  EXPECT_EQ(b_runs, 0);
  EXPECT_EQ(queue_->drain(), 0u);
  b.raise();
  a.raise();
  queue_->post([] {});
  EXPECT_EQ(queue_->drain(), 3u);  // both handlers, then the task
  EXPECT_EQ(a_runs, 2);
  EXPECT_EQ(b_runs, 1);
}

// A handler never runs after its signal is gone or the queue shut down.
TEST_F(MainQueueTest, SignalHandlersEndWithTheSignalAndTheQueue) {
  int runs = 0;
  auto gone = std::make_unique<MainQueue::Signal>(*queue_, [&] { ++runs; });
  gone->raise();
  gone.reset();
  EXPECT_EQ(queue_->drain(), 0u);
  // A handler that destroys another raised signal keeps it from running.
  std::unique_ptr<MainQueue::Signal> second;
  MainQueue::Signal first(*queue_, [&] { second.reset(); });
  second = std::make_unique<MainQueue::Signal>(*queue_, [&] { ++runs; });
  first.raise();
  second->raise();
  queue_->drain();
  EXPECT_EQ(runs, 0);
  MainQueue::Signal late(*queue_, [&] { ++runs; });
  queue_->shutdown();
  late.raise();
  queue_->run_until([] { return false; }, 30);
  EXPECT_EQ(queue_->drain(), 0u);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace tamboril::platform
