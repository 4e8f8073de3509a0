#pragma once
// A test-only checker of real-time code. Linked into a test, it wraps the
// allocation functions (malloc, calloc, realloc, free, the aligned forms,
// operator new and delete) and the blocking lock and wait functions
// (pthread mutex, read-write lock, condition variable and semaphore waits).
// While a RealtimeGuard is armed, every such call made by a thread inside a
// platform::RealtimeScope (an audio callback) is recorded with the thread
// and a stack.
//
// One exception is known: the calibration engine's mutex, which the audio
// threads take while a calibration plays or records. Nothing else is
// allowed.
//
// Only one guard is armed at a time. Not for sanitizer builds (they wrap
// the same functions).

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/realtime_scope.h"

namespace tamboril::calibration {
class CalibrationEngine;
}

namespace tamboril::testing {

enum class RealtimeViolation {
  Malloc,
  Calloc,
  Realloc,
  Free,
  AlignedAlloc,
  OperatorNew,
  OperatorDelete,
  MutexLock,
  RwLock,
  CondWait,
  SemWait,
};

const char* violation_name(RealtimeViolation kind);
// Malloc to OperatorDelete; the rest are locks and waits.
inline bool is_allocation(RealtimeViolation kind) { return kind <= RealtimeViolation::OperatorDelete; }

struct RealtimeFinding {
  RealtimeViolation kind;
  std::size_t bytes = 0;       // allocations only
  const void* lock = nullptr;  // locks only
  pid_t tid = 0;
  char thread[16] = {};
  void* stack[16] = {};
  int depth = 0;
};

class RealtimeGuard {
 public:
  // Armed at once unless `armed` is false (arm after a warm-up then).
  explicit RealtimeGuard(bool armed = true);
  ~RealtimeGuard();
  RealtimeGuard(const RealtimeGuard&) = delete;
  RealtimeGuard& operator=(const RealtimeGuard&) = delete;

  void arm();
  void disarm();

  // The audio threads may lock `engine`'s mutex while a calibration runs
  // (any state but Idle, Complete and Failed: a callback that saw the
  // recording state may take it just after the analysis began).
  void allow_calibration_lock(const calibration::CalibrationEngine& engine);

  // Everything recorded since construction (at most a few hundred in
  // detail; total() counts them all).
  std::vector<RealtimeFinding> findings() const;
  std::size_t total() const;
  // Counts of every kind, and the largest allocation, over all of them.
  std::size_t count(RealtimeViolation kind) const;
  std::size_t largest_allocation() const;
  // Per-kind counts and each distinct stack once, symbolised. For failure
  // messages and reports.
  std::string report(std::size_t max_stacks = 12) const;
  void clear();

  // False when the wrappers are not in effect (the linker did not let them
  // replace the C library's functions): the tests then prove nothing.
  static bool wrappers_active();
};

// For a thread that is real-time except where it calls into code allowed to
// allocate (a model call on the inference thread): lifts the thread's mark
// for the life of the scope.
class RealtimePause {
 public:
  RealtimePause() : saved_(platform::t_realtime_depth) { platform::t_realtime_depth = 0; }
  ~RealtimePause() { platform::t_realtime_depth = saved_; }
  RealtimePause(const RealtimePause&) = delete;
  RealtimePause& operator=(const RealtimePause&) = delete;

 private:
  int saved_;
};

}  // namespace tamboril::testing
