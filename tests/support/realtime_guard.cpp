// The wrappers of the real-time checker. Allocation functions forward to
// the C library's own entry points (__libc_malloc and friends); the lock and
// wait functions forward to the next definition found by dlsym. A call is
// recorded only while a guard is armed, the calling thread is marked real
// time and the thread is not already inside the recorder (the stack walk
// may allocate or lock on its own).

#include "realtime_guard.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sstream>

#include "audio/calibration_engine.h"

extern "C" {
// These glibc entry points let the allocation wrappers below reach the allocator without a dlsym
// lookup, which may itself allocate and would re-enter the wrapper being resolved. Memory from any
// of them can be released by __libc_free, so the replaced malloc, free, new and delete all share
// one heap.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void __libc_free(void* ptr);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace tamboril::testing {
namespace {

// Upper bound on stored stacks, not on counting: with 600 violations the totals say 600 and 512
// findings are kept.
constexpr std::size_t kMaxFindings = 512;
// backtrace() returns record() first and the wrapper second. The inline note functions are not
// counted, so the number must change if they gain a frame of their own.
constexpr int kSkippedFrames = 2;  // the recorder and the wrapper

// State is process-wide because the wrappers are free functions with no guard at hand. Guards
// therefore share it, and constructing a second one clears the counts of the first.
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_total{0};
// Fixed static storage, so that storing a finding needs no allocation on the thread being watched.
std::array<RealtimeFinding, kMaxFindings> g_findings;
// Slots handed out so far. It keeps growing past kMaxFindings, so readers must clamp it.
std::atomic<std::size_t> g_stored{0};
// Sizes the per-kind counters from the last enumerator. A kind added after SemWait would index
// past the array unless this line follows it.
constexpr std::size_t kKinds = static_cast<std::size_t>(RealtimeViolation::SemWait) + 1;
std::array<std::atomic<std::size_t>, kKinds> g_per_kind{};
std::atomic<std::size_t> g_largest{0};
// Together with g_engine_mutex this describes the one exempted lock. The engine is written before
// the mutex and cleared after it, so a thread that matches a newly published mutex also sees its
// engine.
std::atomic<const calibration::CalibrationEngine*> g_engine{nullptr};
std::atomic<const void*> g_engine_mutex{nullptr};

// Set while this thread records (or symbolises): nested calls pass through.
thread_local bool t_recording = false;

// The two thread-local tests come first, so ordinary threads leave without touching the shared
// atomic.
bool watching() { return platform::t_realtime_depth > 0 && !t_recording && g_armed.load(std::memory_order_acquire); }

// Exempts the registered mutex only while the engine's state is not a resting one; taking the same
// mutex at rest is still recorded. Condition variables and semaphores pass their own address here,
// so the exemption does not extend to waits.
bool allowed_lock(const void* lock) {
  if (lock == nullptr || lock != g_engine_mutex.load(std::memory_order_acquire)) return false;
  const calibration::CalibrationEngine* engine = g_engine.load(std::memory_order_acquire);
  // The engine can be null here when the guard is being destroyed between the two loads; the lock
  // then counts as not allowed.
  return engine != nullptr && !calibration::is_resting(engine->state_.load());
}

// Runs on the offending thread, possibly several at once, and shares data through atomics instead
// of a lock, which would itself be a violation. Allocations pass a null lock; locks and frees pass
// zero bytes.
void record(RealtimeViolation kind, std::size_t bytes, const void* lock) {
  // Must be set before anything below: the stack walk may call malloc or a lock, and the wrapper
  // would otherwise recurse into record().
  t_recording = true;
  g_total.fetch_add(1, std::memory_order_relaxed);
  g_per_kind[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  std::size_t largest = g_largest.load(std::memory_order_relaxed);
  // Raises the maximum without a lock. A failed exchange reloads largest: with 64 stored and bytes
  // 256, if another thread writes 512 first, the retry compares 256 with 512 and stops.
  while (bytes > largest && !g_largest.compare_exchange_weak(largest, bytes, std::memory_order_relaxed)) {
  }
  // fetch_add gives each caller its own slot, so two threads do not write the same finding.
  const std::size_t slot = g_stored.fetch_add(1, std::memory_order_relaxed);
  if (slot < kMaxFindings) {
    RealtimeFinding& f = g_findings[slot];
    f.kind = kind;
    f.bytes = bytes;
    f.lock = lock;
    f.tid = static_cast<pid_t>(syscall(SYS_gettid));
    // The kernel writes up to 16 bytes including the terminator, so the thread field must have
    // room for that many.
    prctl(PR_GET_NAME, f.thread, 0, 0, 0);
    void* frames[16 + kSkippedFrames];
    const int n = backtrace(frames, 16 + kSkippedFrames);
    // A full walk returns 18 frames and leaves 16, which f.stack must be able to hold. A walk of
    // two frames or fewer gives depth 0, never a negative one.
    f.depth = n > kSkippedFrames ? n - kSkippedFrames : 0;
    for (int i = 0; i < f.depth; ++i) f.stack[i] = frames[i + kSkippedFrames];
  }
  t_recording = false;
}

// Called before the real function, so a request is recorded even if it then fails.
inline void note_alloc(RealtimeViolation kind, std::size_t bytes) {
  if (watching()) record(kind, bytes, nullptr);
}

// Records the attempt, whether or not the lock is contended.
inline void note_lock(RealtimeViolation kind, const void* lock) {
  if (watching() && !allowed_lock(lock)) record(kind, 0, lock);
}

// RTLD_NEXT searches the objects after this one in lookup order. An ordinary lookup could return
// the wrapper itself, which would then call itself without end.
template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Allocates, so report() calls it with recording suppressed. Names that do not demangle, such as
// plain C functions, keep the text from backtrace_symbols.
std::string symbolise(void* address) {
  char** names = backtrace_symbols(&address, 1);
  std::string text = names ? names[0] : "?";
  // The names come in one malloc block, so a single free is enough, after the text has been copied
  // out. A null result is harmless to free.
  std::free(names);
  // "binary(mangled+0x12) [0x...]": demangle the middle part when possible.
  const size_t open = text.find('(');
  const size_t plus = text.find('+', open);
  // For "app(_Z3foov+0x12)" open is 3 and plus is 11, giving the 7 characters "_Z3foov" and the
  // result "app(foo()+0x12)". With "app(+0x12)" plus equals open + 1: there is no name, and the
  // text stays as it is.
  if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
    const std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled) {
      text = text.substr(0, open + 1) + demangled + text.substr(plus);
      std::free(demangled);
    }
  }
  return text;
}

}  // namespace

// The switch has no default, so a compiler with enum warnings on can point out a kind left without
// a name. The final return covers values outside the enumeration.
const char* violation_name(RealtimeViolation kind) {
  switch (kind) {
    case RealtimeViolation::Malloc:
      return "malloc";
    case RealtimeViolation::Calloc:
      return "calloc";
    case RealtimeViolation::Realloc:
      return "realloc";
    case RealtimeViolation::Free:
      return "free";
    case RealtimeViolation::AlignedAlloc:
      return "aligned allocation";
    case RealtimeViolation::OperatorNew:
      return "operator new";
    case RealtimeViolation::OperatorDelete:
      return "operator delete";
    case RealtimeViolation::MutexLock:
      return "mutex lock";
    case RealtimeViolation::RwLock:
      return "read-write lock";
    case RealtimeViolation::CondWait:
      return "condition wait";
    case RealtimeViolation::SemWait:
      return "semaphore wait";
  }
  return "?";
}

// Counts start from zero before arming. Passing false leaves the caller to call arm() after its
// own setup.
RealtimeGuard::RealtimeGuard(bool armed) {
  clear();
  // The first stack walk loads the unwinder; do it here, not on an audio
  // thread.
  void* frames[4];
  backtrace(frames, 4);
  if (armed) arm();
}

// Disarms before withdrawing the exemption; in the other order an allowed calibration lock could
// be recorded in between.
RealtimeGuard::~RealtimeGuard() {
  disarm();
  g_engine_mutex.store(nullptr, std::memory_order_release);
  g_engine.store(nullptr, std::memory_order_release);
}

void RealtimeGuard::arm() { g_armed.store(true, std::memory_order_release); }

// Stops new recordings, but a thread already past watching() may still finish its own.
void RealtimeGuard::disarm() { g_armed.store(false, std::memory_order_release); }

// The engine must outlive the guard or its exemption, since allowed_lock() reads its state through
// the stored pointer. A later call replaces the earlier engine.
void RealtimeGuard::allow_calibration_lock(const calibration::CalibrationEngine& engine) {
  g_engine.store(&engine, std::memory_order_release);
  g_engine_mutex.store(engine.audio_mutex()->native_handle(), std::memory_order_release);
}

std::vector<RealtimeFinding> RealtimeGuard::findings() const {
  // Clamped because g_stored also counts violations that found no free slot.
  const std::size_t n = std::min(g_stored.load(std::memory_order_acquire), kMaxFindings);
  return std::vector<RealtimeFinding>(g_findings.begin(), g_findings.begin() + static_cast<std::ptrdiff_t>(n));
}

std::size_t RealtimeGuard::total() const { return g_total.load(std::memory_order_acquire); }

std::size_t RealtimeGuard::count(RealtimeViolation kind) const {
  return g_per_kind[static_cast<std::size_t>(kind)].load(std::memory_order_acquire);
}

// The largest byte count among all recorded allocation kinds, including those whose stack was not
// stored.
std::size_t RealtimeGuard::largest_allocation() const { return g_largest.load(std::memory_order_acquire); }

// Resets counters only; old findings stay in the array and are overwritten as slots are handed out
// again. The armed flag and the exemption are untouched.
void RealtimeGuard::clear() {
  g_stored.store(0, std::memory_order_release);
  g_total.store(0, std::memory_order_release);
  for (auto& n : g_per_kind) n.store(0, std::memory_order_release);
  g_largest.store(0, std::memory_order_release);
}

// Groups findings by their printed text, so equal kind, thread name, size and first ten frames
// make one entry with a count. Entries come out in text order, not by frequency.
std::string RealtimeGuard::report(std::size_t max_stacks) const {
  const bool was_recording = t_recording;
  // The strings and map below allocate. Suppressing this thread keeps the report from adding
  // violations to the figures it prints; the previous value is put back at the end.
  t_recording = true;
  std::map<std::string, std::size_t> per_stack;
  for (const RealtimeFinding& f : findings()) {
    std::ostringstream stack;
    stack << violation_name(f.kind) << " on thread \"" << f.thread << "\"";
    if (f.bytes) stack << " (" << f.bytes << " bytes)";
    stack << "\n";
    for (int i = 0; i < f.depth && i < 10; ++i) stack << "      " << symbolise(f.stack[i]) << "\n";
    ++per_stack[stack.str()];
  }
  std::ostringstream out;
  out << total() << " real-time violation(s)";
  for (std::size_t k = 0; k < kKinds; ++k) {
    const std::size_t n = g_per_kind[k].load(std::memory_order_acquire);
    if (n) out << "; " << violation_name(static_cast<RealtimeViolation>(k)) << ": " << n;
  }
  if (largest_allocation()) out << "; largest allocation " << largest_allocation() << " bytes";
  out << "\n";
  if (total() > findings().size()) out << "  (stacks of the first " << findings().size() << " only)\n";
  std::size_t shown = 0;
  for (const auto& [stack, n] : per_stack) {
    // With max_stacks 2 and 5 distinct stacks, two are printed, then the third pass prints "3
    // more" and stops.
    if (shown++ == max_stacks) {
      out << "  ... " << per_stack.size() - max_stacks << " more distinct stacks\n";
      break;
    }
    out << "  " << n << " x " << stack;
  }
  t_recording = was_recording;
  return out.str();
}

}  // namespace tamboril::testing

// --- The wrappers ---

using tamboril::testing::next_definition;
using tamboril::testing::note_alloc;
using tamboril::testing::note_lock;
using tamboril::testing::RealtimeViolation;

extern "C" {

void* malloc(size_t size) noexcept {
  note_alloc(RealtimeViolation::Malloc, size);
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  // Records the total size in bytes, so that largest_allocation() compares calloc with malloc
  // fairly.
  note_alloc(RealtimeViolation::Calloc, count * size);
  return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) noexcept {
  note_alloc(RealtimeViolation::Realloc, size);
  return __libc_realloc(ptr, size);
}

void free(void* ptr) noexcept {
  // Freeing null does nothing, so it is not counted.
  if (ptr) note_alloc(RealtimeViolation::Free, 0);
  __libc_free(ptr);
}

void* memalign(size_t alignment, size_t size) noexcept {
  note_alloc(RealtimeViolation::AlignedAlloc, size);
  return __libc_memalign(alignment, size);
}

// Shares the memalign entry point, as glibc offers no separate one among the declarations above.
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  note_alloc(RealtimeViolation::AlignedAlloc, size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  note_alloc(RealtimeViolation::AlignedAlloc, size);
  // The alignment must be a power of two and a multiple of the pointer size. With 8-byte pointers
  // 16 passes, 4 fails the first test, and 24 fails the second (24 & 23 is 16). Zero passes both,
  // hence its own test. Errors are returned, not put in errno, and *out is left alone.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) noexcept {
  note_alloc(RealtimeViolation::AlignedAlloc, size);
  return __libc_valloc(size);
}

void* pvalloc(size_t size) noexcept {
  note_alloc(RealtimeViolation::AlignedAlloc, size);
  return __libc_pvalloc(size);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  // Resolved on the first call from any thread, watched or not, and kept for later calls.
  static const auto real = next_definition<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  note_lock(RealtimeViolation::MutexLock, mutex);
  return real(mutex);
}

int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* abstime) noexcept {
  static const auto real =
      next_definition<int (*)(pthread_mutex_t*, const struct timespec*)>("pthread_mutex_timedlock");
  note_lock(RealtimeViolation::MutexLock, mutex);
  return real(mutex, abstime);
}

// Takes the clock to measure the deadline against; forwarded separately so that waits on a steady
// clock are seen too.
int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* abstime) noexcept {
  static const auto real =
      next_definition<int (*)(pthread_mutex_t*, clockid_t, const struct timespec*)>("pthread_mutex_clocklock");
  note_lock(RealtimeViolation::MutexLock, mutex);
  return real(mutex, clock, abstime);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* lock) noexcept {
  static const auto real = next_definition<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
  note_lock(RealtimeViolation::RwLock, lock);
  return real(lock);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
  static const auto real = next_definition<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
  note_lock(RealtimeViolation::RwLock, lock);
  return real(lock);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  static const auto real = next_definition<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
  // The condition variable is reported, not the mutex that the wait releases and takes again.
  note_lock(RealtimeViolation::CondWait, cond);
  return real(cond, mutex);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* abstime) {
  static const auto real =
      next_definition<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>("pthread_cond_timedwait");
  note_lock(RealtimeViolation::CondWait, cond);
  return real(cond, mutex, abstime);
}

// C++ standard libraries may use this for steady-clock waits such as wait_for, which the timedwait
// wrapper would not see.
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* abstime) {
  static const auto real =
      next_definition<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*)>(
          "pthread_cond_clockwait");
  note_lock(RealtimeViolation::CondWait, cond);
  return real(cond, mutex, clock, abstime);
}

int sem_wait(sem_t* sem) {
  static const auto real = next_definition<int (*)(sem_t*)>("sem_wait");
  note_lock(RealtimeViolation::SemWait, sem);
  return real(sem);
}

int sem_timedwait(sem_t* sem, const struct timespec* abstime) {
  static const auto real = next_definition<int (*)(sem_t*, const struct timespec*)>("sem_timedwait");
  note_lock(RealtimeViolation::SemWait, sem);
  return real(sem, abstime);
}

}  // extern "C"

// operator new and delete record under their own names; they go straight
// to the C library so that one call is recorded once.

void* operator new(std::size_t size) {
  note_alloc(RealtimeViolation::OperatorNew, size);
  // A zero-size new must return a non-null pointer, so one byte is requested; the finding still
  // says 0 bytes.
  if (void* p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
  note_alloc(RealtimeViolation::OperatorNew, size);
  if (void* p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note_alloc(RealtimeViolation::OperatorNew, size);
  // The nothrow forms hand back the null pointer on failure instead of throwing.
  return __libc_malloc(size ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  note_alloc(RealtimeViolation::OperatorNew, size);
  return __libc_malloc(size ? size : 1);
}

void operator delete(void* ptr) noexcept {
  if (ptr) note_alloc(RealtimeViolation::OperatorDelete, 0);
  __libc_free(ptr);
}

void operator delete[](void* ptr) noexcept {
  if (ptr) note_alloc(RealtimeViolation::OperatorDelete, 0);
  __libc_free(ptr);
}

// The sized forms ignore the size, as __libc_free needs only the pointer. They are replaced too
// because compilers may call them in place of the plain forms.
void operator delete(void* ptr, std::size_t) noexcept {
  if (ptr) note_alloc(RealtimeViolation::OperatorDelete, 0);
  __libc_free(ptr);
}

void operator delete[](void* ptr, std::size_t) noexcept {
  if (ptr) note_alloc(RealtimeViolation::OperatorDelete, 0);
  __libc_free(ptr);
}

void operator delete(void* ptr, const std::nothrow_t&) noexcept {
  if (ptr) note_alloc(RealtimeViolation::OperatorDelete, 0);
  __libc_free(ptr);
}

void operator delete[](void* ptr, const std::nothrow_t&) noexcept {
  if (ptr) note_alloc(RealtimeViolation::OperatorDelete, 0);
  __libc_free(ptr);
}

namespace tamboril::testing {

// Tells whether counts can be relied on: if a lookup finds another definition first, calls from
// shared libraries bypass the wrappers and a zero total means little. Four functions stand for the
// allocation and lock groups.
bool RealtimeGuard::wrappers_active() {
  // Calls from the shared libraries go through the global symbol lookup:
  // it must find these definitions first.
  const bool alloc = dlsym(RTLD_DEFAULT, "malloc") == reinterpret_cast<void*>(&::malloc) &&
                     dlsym(RTLD_DEFAULT, "free") == reinterpret_cast<void*>(&::free);
  const bool lock = dlsym(RTLD_DEFAULT, "pthread_mutex_lock") == reinterpret_cast<void*>(&::pthread_mutex_lock) &&
                    dlsym(RTLD_DEFAULT, "pthread_cond_wait") == reinterpret_cast<void*>(&::pthread_cond_wait);
  return alloc && lock;
}

}  // namespace tamboril::testing
