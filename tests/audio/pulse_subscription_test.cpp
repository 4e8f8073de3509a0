// The PulseBackend's subscription to change events, with the order of
// events forced: this executable wraps two client-library functions so that
// the test decides when the reply to a subscription request reaches the
// backend (held on the connection's loop thread until another thread locks
// that loop, or kept back for good), on the real server that
// scripts/with-services starts. Skipped when no server is configured.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "audio/pulse_backend.h"
#include "audio/pulse_null_sink.h"
#include "support/services.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(20);  // for events that take milliseconds

// What happens to the replies to subscription requests.
enum class Replies {
  Pass,         // reach the backend at once
  UntilLocked,  // wait, on the loop's thread, until some thread locks a loop
  KeptBack,     // never reach it
};

struct Control {
  std::mutex mutex;
  std::condition_variable changed;
  Replies replies = Replies::Pass;
  int arrived = 0;           // replies that reached the wrapper
  bool watch_locks = false;  // the next lock of a loop is noted
  bool locked = false;
};

Control& control() {
  static Control c;
  return c;
}

struct Reply {
  pa_context_success_cb_t callback;
  void* userdata;
};

// The connection's loop thread, with its loop locked.
void on_reply(pa_context* context, int success, void* data) {
  Reply reply = *static_cast<Reply*>(data);
  delete static_cast<Reply*>(data);
  Control& c = control();
  {
    std::unique_lock<std::mutex> lock(c.mutex);
    ++c.arrived;
    c.changed.notify_all();
    if (c.replies == Replies::KeptBack) return;
    if (c.replies == Replies::UntilLocked) c.changed.wait_for(lock, kBound, [&] { return c.locked; });
  }
  reply.callback(context, success, reply.userdata);
}

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool wait_for(const std::function<bool()>& done) {
  Control& c = control();
  std::unique_lock<std::mutex> lock(c.mutex);
  return c.changed.wait_for(lock, kBound, done);
}

}  // namespace

extern "C" pa_operation* pa_context_subscribe(pa_context* context, pa_subscription_mask_t mask,
                                              pa_context_success_cb_t callback, void* userdata) {
  using Fn = pa_operation* (*)(pa_context*, pa_subscription_mask_t, pa_context_success_cb_t, void*);
  static const Fn real = next_definition<Fn>("pa_context_subscribe");
  auto* reply = new Reply{callback, userdata};
  pa_operation* op = real(context, mask, &on_reply, reply);
  if (op == nullptr) delete reply;
  return op;
}

extern "C" void pa_threaded_mainloop_lock(pa_threaded_mainloop* loop) {
  using Fn = void (*)(pa_threaded_mainloop*);
  static const Fn real = next_definition<Fn>("pa_threaded_mainloop_lock");
  {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.watch_locks) {
      c.watch_locks = false;
      c.locked = true;
      c.changed.notify_all();
    }
  }
  real(loop);
}

namespace tamboril::audio {
namespace {

// A new attempt abandons one whose subscription reply is on its way; the
// reply lands while the old connection is being dropped. The new
// connection, ready but with its own subscription unanswered, does not
// count as connected.
TEST(PulseSubscription, AReplyToAnAbandonedAttemptDoesNotCountForTheNext) {
  TAMBORIL_NEED_SERVICE(testing::pulse_configured(), "no PulseAudio server (PULSE_SERVER unset)");
  Control& c = control();
  PulseBackend backend;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.replies = Replies::UntilLocked;
  }
  backend.connect([](bool, const std::string&) {});
  ASSERT_TRUE(wait_for([&] { return c.arrived == 1; }));
  EXPECT_FALSE(backend.connected());  // its subscription is not answered yet

  {
    // The old reply goes on once the new attempt locks the old loop to
    // drop it; the new attempt's own reply never comes.
    std::lock_guard<std::mutex> lock(c.mutex);
    c.replies = Replies::KeptBack;
    c.watch_locks = true;
  }
  std::atomic<int> reports{0};
  backend.connect([&](bool, const std::string&) { ++reports; });
  ASSERT_TRUE(wait_for([&] { return c.arrived == 2; }));  // the new connection is ready
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    EXPECT_TRUE(c.locked);
  }
  EXPECT_FALSE(backend.connected());
  EXPECT_TRUE(backend.list_devices(false).empty());

  // Replies that pass: the next attempt connects.
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.replies = Replies::Pass;
  }
  std::string error;
  EXPECT_TRUE(backend.ensure_connected(&error, 10000)) << error;
  EXPECT_TRUE(backend.connected());
  EXPECT_FALSE(backend.list_devices(false).empty());
  EXPECT_EQ(reports.load(), 0);  // abandoned for the last one
}

}  // namespace
}  // namespace tamboril::audio
