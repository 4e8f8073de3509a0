#include "platform/main_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace tamboril::platform {

struct MainQueue::Signal::State {
  Task handler;
  std::atomic<bool> raised{false};
  bool alive = true;  // queue's thread only
};

// State shared with the GLib callbacks. Timer sources hold a weak reference,
// so a timer that fires after the queue is gone does nothing.
struct MainQueue::Shared {
  Shared() : wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Shared() {
    if (wake_fd >= 0) close(wake_fd);
  }

  GMainContext* context = nullptr;
  mutable std::mutex mutex;
  std::deque<Task> tasks;
  bool closed = false;
  uint64_t next_timer_id = 1;
  std::map<uint64_t, GSource*> timers;

  // Signals: registered under the mutex; raised through the flags and the
  // eventfd, which the queue's source polls.
  std::vector<std::shared_ptr<Signal::State>> signals;
  std::atomic<bool> signal_raised{false};
  const int wake_fd;

  // Runs the handler of every raised signal once. The eventfd is emptied
  // before the flags are read, so a raise that comes in between leaves the
  // eventfd readable for the next pass.
  size_t run_signals() {
    if (wake_fd >= 0) {
      uint64_t count = 0;
      ssize_t ignored = read(wake_fd, &count, sizeof count);
      (void)ignored;
    }
    if (!signal_raised.exchange(false, std::memory_order_acq_rel)) return 0;
    std::vector<std::shared_ptr<Signal::State>> raised;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return 0;
      for (const auto& state : signals) {
        if (state->raised.exchange(false, std::memory_order_acq_rel)) raised.push_back(state);
      }
    }
    size_t count = 0;
    for (const auto& state : raised) {
      if (!state->alive) continue;  // destroyed by an earlier handler of this pass
      state->handler();
      ++count;
    }
    return count;
  }

  // Pops and runs tasks one by one until the queue is empty.
  size_t run_pending() {
    size_t count = 0;
    for (;;) {
      Task task;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (tasks.empty() || closed) return count;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
      ++count;
    }
  }
};

namespace {

// One source per queue, made with the queue: a post marks it ready, and its
// dispatch runs everything queued. Nothing is allocated per post, and all
// task state is guarded by the queue's own mutex.
struct QueueSource {
  GSource base;
  MainQueue::Shared* shared;
};

gboolean dispatch_queue(GSource* source, GSourceFunc, gpointer) {
  g_source_set_ready_time(source, -1);
  MainQueue::Shared* shared = reinterpret_cast<QueueSource*>(source)->shared;
  shared->run_signals();
  shared->run_pending();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs queue_source_funcs = {nullptr, nullptr, dispatch_queue, nullptr, nullptr, nullptr};

}  // namespace

MainQueue& MainQueue::main() {
  static MainQueue* queue = new MainQueue(nullptr);  // lives for the process
  return *queue;
}

MainQueue::MainQueue(GMainContext* context) : shared_(std::make_shared<Shared>()) {
  shared_->context = context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default());
  GSource* source = g_source_new(&queue_source_funcs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(source)->shared = shared_.get();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_ready_time(source, -1);
  if (shared_->wake_fd >= 0) g_source_add_unix_fd(source, shared_->wake_fd, G_IO_IN);
  g_source_attach(source, shared_->context);
  source_ = source;
}

MainQueue::~MainQueue() {
  shutdown();
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_context_unref(shared_->context);
}

void MainQueue::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->tasks.push_back(std::move(task));
  }
  g_source_set_ready_time(source_, 0);
}

namespace {

struct TimerData {
  std::weak_ptr<MainQueue::Shared> weak;
  MainQueue::Task task;
  uint64_t id;
  bool repeating;
};

}  // namespace

static uint64_t add_timer(const std::shared_ptr<MainQueue::Shared>& shared, unsigned ms, MainQueue::Task task,
                          bool repeating) {
  std::lock_guard<std::mutex> lock(shared->mutex);
  if (shared->closed) return 0;
  uint64_t id = shared->next_timer_id++;
  GSource* source = g_timeout_source_new(ms);
  auto* data = new TimerData{shared, std::move(task), id, repeating};
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto* d = static_cast<TimerData*>(p);
        auto s = d->weak.lock();
        if (!s) return G_SOURCE_REMOVE;
        {
          std::lock_guard<std::mutex> l(s->mutex);
          if (s->closed) return G_SOURCE_REMOVE;
          if (!d->repeating) s->timers.erase(d->id);
        }
        d->task();
        return d->repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      data, [](gpointer p) { delete static_cast<TimerData*>(p); });
  g_source_attach(source, shared->context);
  shared->timers[id] = source;  // the map keeps the reference from new()
  return id;
}

void MainQueue::after(unsigned delay_ms, Task task) {
  // Any thread may ask; the timer itself is made on the queue's thread.
  std::weak_ptr<Shared> weak = shared_;
  post([weak, delay_ms, task = std::move(task)]() mutable {
    if (auto shared = weak.lock()) add_timer(shared, delay_ms, std::move(task), false);
  });
}

uint64_t MainQueue::start_timer(unsigned interval_ms, Task task) {
  return add_timer(shared_, interval_ms, std::move(task), true);
}

void MainQueue::cancel_timer(uint64_t id) {
  GSource* source = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    auto it = shared_->timers.find(id);
    if (it == shared_->timers.end()) return;
    source = it->second;
    shared_->timers.erase(it);
  }
  g_source_destroy(source);
  g_source_unref(source);
}

size_t MainQueue::drain() {
  const size_t signals = shared_->run_signals();
  return signals + shared_->run_pending();
}

MainQueue::Signal::Signal(MainQueue& queue, Task handler) : shared_(queue.shared_), state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->signals.push_back(state_);
}

MainQueue::Signal::~Signal() {
  state_->alive = false;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto& list = shared_->signals;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == state_) {
      list.erase(it);
      break;
    }
  }
}

void MainQueue::Signal::raise() {
  state_->raised.store(true, std::memory_order_release);
  shared_->signal_raised.store(true, std::memory_order_release);
  if (shared_->wake_fd >= 0) {
    const uint64_t one = 1;
    ssize_t ignored = write(shared_->wake_fd, &one, sizeof one);
    (void)ignored;
  }
}

bool MainQueue::run_until(const std::function<bool()>& done, unsigned timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    if (!g_main_context_iteration(shared_->context, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

void MainQueue::shutdown() {
  std::map<uint64_t, GSource*> timers;
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closed = true;
    dropped.swap(shared_->tasks);
    timers.swap(shared_->timers);
  }
  for (auto& [id, source] : timers) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  // `dropped` is destroyed here, outside the lock.
}

bool MainQueue::is_shut_down() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->closed;
}

size_t MainQueue::pending() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->tasks.size();
}

}  // namespace tamboril::platform
