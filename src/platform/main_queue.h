#pragma once
// The application's main queue: one FIFO of tasks run on a GLib main context,
// postable from any thread and run in posting order. Timers run on the same
// context. After shutdown() a post is dropped and never runs.
//
// A post allocates and takes the queue's mutex, which the queue's thread
// also takes: real-time threads raise a Signal instead.

#include <glib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tamboril::platform {

class MainQueue {
 public:
  using Task = std::function<void()>;

  // The queue of the default GLib main context (the GTK main loop).
  static MainQueue& main();

  // A queue bound to `context` (nullptr: the default context). Tests use
  // their own context.
  explicit MainQueue(GMainContext* context = nullptr);
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Appends a task; thread-safe. Dropped after shutdown().
  void post(Task task);

  // Runs `task` on the queue after `delay_ms` (a one-shot timer); thread-safe.
  void after(unsigned delay_ms, Task task);

  // A repeating timer on the queue's context; returns an id for cancel_timer.
  // Timers are started and cancelled on the thread that runs the context.
  uint64_t start_timer(unsigned interval_ms, Task task);
  void cancel_timer(uint64_t id);

  // Runs the handlers of raised signals, then every task posted so far on
  // the calling thread, in order, plus any that those tasks post; returns
  // the number of handlers and tasks run. For tests and for code that must
  // flush the queue without a running main loop.
  size_t drain();

  // Iterates the bound main context until `done` returns true or
  // `timeout_ms` passes; returns done(). For tests.
  bool run_until(const std::function<bool()>& done, unsigned timeout_ms);

  // Stops accepting tasks, drops those pending and cancels every timer.
  void shutdown();
  bool is_shut_down() const;

  size_t pending() const;

  struct Shared;  // state shared with the GLib sources

  // A wake-up for a real-time thread (an audio callback): raise() sets an
  // atomic flag and writes to the queue's eventfd, nothing more, so it
  // neither allocates nor takes a lock. The queue's thread then runs the
  // handler once, however often the signal was raised meanwhile (in the
  // main loop, or in drain()). Made and destroyed on the queue's thread;
  // raise() may be called from any thread while the signal exists.
  class Signal {
   public:
    Signal(MainQueue& queue, Task handler);
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    void raise();

    struct State;

   private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<State> state_;
  };

 private:
  std::shared_ptr<Shared> shared_;
  GSource* source_ = nullptr;
};

}  // namespace tamboril::platform
