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

}  // namespace
}  // namespace tamboril::platform
