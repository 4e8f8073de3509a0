/*
 * Runs posted tasks on a fixed set of threads and, separately, counts outstanding work for groups.
 * A task is queued under the mutex, taken from the front by a woken worker and run unlocked.
 * Shutdown lets the workers drain the queue before joining them, so it must not be called from a
 * task.
 */
#include "platform/background_queue.h"

#include <algorithm>
#include <chrono>

namespace tamboril::platform {

BackgroundQueue& BackgroundQueue::global() {
  // Never deleted, so process exit does not wait for the workers. An unknown core count is
  // reported as 0 and becomes 2 here.
  static BackgroundQueue* queue = new BackgroundQueue(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return *queue;
}

BackgroundQueue::BackgroundQueue(unsigned threads) {
  threads = std::max(1u, threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
}

BackgroundQueue::~BackgroundQueue() { shutdown(); }

void BackgroundQueue::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

// Calling this from a task would block forever, since that task itself counts as busy.
void BackgroundQueue::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return tasks_.empty() && busy_ == 0; });
}

void BackgroundQueue::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ && threads_.empty()) return;
    closed_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void BackgroundQueue::worker() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // closed and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
      // Raised under the same lock as the pop, so wait_idle() cannot miss a task that is between
      // queue and run.
      ++busy_;
    }
    task();
    // Destroys the task's captures before it stops counting as busy.
    task = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
      if (tasks_.empty() && busy_ == 0) idle_.notify_all();
    }
  }
}

void TaskGroup::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
}

void TaskGroup::leave() {
  decltype(waiters_) ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0) --count_;
    if (count_ != 0) return;
    // Taken out under the lock and posted after it, so a waiter may use the group again without
    // deadlock.
    ready.swap(waiters_);
  }
  zero_.notify_all();
  for (auto& [post, task] : ready) post(std::move(task));
}

bool TaskGroup::wait(unsigned timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return zero_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return count_ == 0; });
}

void TaskGroup::notify(std::function<void(std::function<void()>)> post, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ != 0) {
      waiters_.emplace_back(std::move(post), std::move(task));
      return;
    }
  }
  post(std::move(task));
}

}  // namespace tamboril::platform
