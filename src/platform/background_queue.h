#pragma once
// The background queue: a small pool of worker threads running posted tasks
// concurrently (first posted, first started). Results reach the application
// state by posting to the MainQueue.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tamboril::platform {

class BackgroundQueue {
 public:
  using Task = std::function<void()>;

  // The process-wide pool.
  static BackgroundQueue& global();

  explicit BackgroundQueue(unsigned threads);
  ~BackgroundQueue();  // shutdown()
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  // Queues a task; dropped after shutdown().
  void post(Task task);

  // Blocks until every task posted so far has finished.
  void wait_idle();

  // Stops accepting tasks, runs what is queued, joins the workers.
  void shutdown();

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Task> tasks_;
  unsigned busy_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// A dispatch group: counts outstanding work; notify() runs a task on the
// main queue once the count returns to zero.
class TaskGroup {
 public:
  void enter();
  void leave();
  // Blocks until the count is zero or `timeout_ms` passes; true when zero.
  bool wait(unsigned timeout_ms);
  // Runs `task` through `post` when the count is (or next becomes) zero.
  void notify(std::function<void(std::function<void()>)> post, std::function<void()> task);

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
  std::vector<std::pair<std::function<void(std::function<void()>)>, std::function<void()>>> waiters_;
};

}  // namespace tamboril::platform
