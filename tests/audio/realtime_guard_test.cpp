// The real-time checker itself: it sees what a marked thread allocates,
// frees, locks or waits on (also inside the shared libraries), and nothing
// of unmarked threads, of a disarmed guard, or of the one allowed lock.
#include "realtime_guard.h"

#include <gtest/gtest.h>
#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "audio/calibration_engine.h"

namespace tamboril::testing {
namespace {

// Runs `fn` on a thread of its own, marked real time when `marked`.
void on_thread(bool marked, const std::function<void()>& fn) {
  std::thread t([&] {
    if (marked) {
      platform::RealtimeScope scope;
      fn();
    } else {
      fn();
    }
  });
  t.join();
}

TEST(RealtimeGuard, WrappersReplaceTheLibraryFunctions) { EXPECT_TRUE(RealtimeGuard::wrappers_active()); }

TEST(RealtimeGuard, RecordsEachKindOnAMarkedThread) {
  // Volatile function pointers keep the compiler from removing the pairs.
  static void* (*volatile do_malloc)(size_t) = std::malloc;
  static void (*volatile do_free)(void*) = std::free;
  std::mutex m;
  std::condition_variable cv;
  std::shared_mutex rw;
  sem_t sem;
  sem_init(&sem, 0, 1);
  struct Case {
    const char* what;
    RealtimeViolation kind;
    std::function<void()> fn;
  };
  void* held = nullptr;
  const Case cases[] = {
      {"malloc", RealtimeViolation::Malloc, [&] { held = do_malloc(24); }},
      {"free", RealtimeViolation::Free, [&] { do_free(held); }},
      {"new", RealtimeViolation::OperatorNew, [] { delete new (std::nothrow) int(3); }},
      {"delete", RealtimeViolation::OperatorDelete, [] { delete new (std::nothrow) int(3); }},
      {"strdup (inside the C library)", RealtimeViolation::Malloc, [] { std::free(strdup("abc")); }},
      {"std::string growth", RealtimeViolation::OperatorNew, [] { std::string s(100, 'x'); }},
      {"std::mutex", RealtimeViolation::MutexLock, [&] { std::lock_guard<std::mutex> lock(m); }},
      {"condition wait", RealtimeViolation::CondWait,
       [&] {
         std::unique_lock<std::mutex> lock(m);
         cv.wait_for(lock, std::chrono::microseconds(1));
       }},
      {"shared mutex", RealtimeViolation::RwLock, [&] { std::unique_lock<std::shared_mutex> lock(rw); }},
      {"semaphore", RealtimeViolation::SemWait,
       [&] {
         sem_wait(&sem);
         sem_post(&sem);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RealtimeGuard guard;
    on_thread(true, c.fn);
    guard.disarm();
    bool seen = false;
    for (const RealtimeFinding& f : guard.findings()) seen = seen || f.kind == c.kind;
    EXPECT_TRUE(seen) << guard.report();
    ASSERT_FALSE(guard.findings().empty());
    EXPECT_GT(guard.findings()[0].depth, 0);
    EXPECT_NE(guard.report().find("real-time violation"), std::string::npos);
  }
  sem_destroy(&sem);
}

TEST(RealtimeGuard, IgnoresUnmarkedThreadsAndADisarmedGuard) {
  std::mutex m;
  auto work = [&] {
    std::lock_guard<std::mutex> lock(m);
    int* volatile p = new int[64];
    delete[] p;
  };
  {
    RealtimeGuard guard;
    on_thread(false, work);
    EXPECT_EQ(guard.total(), 0u) << guard.report();
  }
  {
    RealtimeGuard guard(false);
    on_thread(true, work);
    EXPECT_EQ(guard.total(), 0u) << guard.report();
    guard.arm();
    on_thread(true, work);
    EXPECT_GE(guard.total(), 3u);  // lock, new, delete
  }
}

// The calibration engine's mutex is allowed while a run is under way, and
// only then; any other mutex never is.
TEST(RealtimeGuard, AllowsOnlyTheCalibrationMutexDuringARun) {
  calibration::CalibrationEngine engine;
  std::mutex other;
  RealtimeGuard guard;
  guard.allow_calibration_lock(engine);
  auto lock_engine = [&] { on_thread(true, [&] { std::lock_guard<std::mutex> lock(*engine.audio_mutex()); }); };

  lock_engine();  // Idle: not allowed
  EXPECT_EQ(guard.total(), 1u) << guard.report();

  ASSERT_TRUE(engine.start(calibration::CalibrationMode::Sweep, 5.0, 2.0f, 0.0, 32.0));
  guard.clear();
  lock_engine();  // waiting for the baseline: allowed
  EXPECT_EQ(guard.total(), 0u) << guard.report();
  on_thread(true, [&] { std::lock_guard<std::mutex> lock(other); });
  EXPECT_EQ(guard.total(), 1u) << guard.report();

  guard.disarm();
  engine.cancel();
  guard.arm();
  guard.clear();
  lock_engine();
  EXPECT_EQ(guard.total(), 1u) << guard.report();
}

}  // namespace
}  // namespace tamboril::testing
