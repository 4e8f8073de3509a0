// Starting, stopping and priming the inference thread.
#include <pthread.h>

#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>

#include "processor/tamboril_processor.h"

namespace tamboril {

namespace {
// At most 15 characters (the kernel's limit).
constexpr char kInferenceThreadName[] = "tamboril-infer";
}  // namespace

// Does nothing on a running processor. The running flag goes up before the thread is created, so
// the new loop finds it set.
void TamborilProcessor::start() {
  if (running_.load(std::memory_order_acquire)) return;
  if (!initialised_.load(std::memory_order_acquire)) {
    std::cerr << "[tamboril] WARNING: start() called before a successful init(); ignoring." << std::endl;
    return;
  }
  // A loop that ended by itself (input file failure) leaves its thread behind.
  if (thread_.joinable()) thread_.join();
  {
    // A setter's offline refresh checks running_ under this mutex, so it can
    // never overlap the thread's own refreshes.
    std::lock_guard<std::mutex> lock(style_refresh_mutex_);
    running_.store(true, std::memory_order_release);
  }
  if (std::shared_ptr<quillon::core::MLXEngine> engine = tonalis_engine()) {
    // The mixer gets a plain pointer. The processor's own reference keeps the engine alive, and
    // replacing the engine stops the mixer first.
    style_mixer_.start(engine.get(), {&live_input_style_source_});
  }
  try {
    thread_ = std::thread([this] {
      // Named, so that tools and measurements can tell it from other threads.
      pthread_setname_np(pthread_self(), kInferenceThreadName);
      run_inference();
    });
  } catch (const std::system_error& e) {
    // No thread exists, so the flag is taken back and a later start() can try again.
    running_.store(false, std::memory_order_release);
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

// Joins before clearing the store, so the loop can't touch it any more. Must not be called from
// the inference thread, which can't join itself.
void TamborilProcessor::stop() {
  running_.store(false, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  export_store_.clear();
}

// Blocks the caller while the unpaused loop fills the output, then leaves the processor paused,
// with its thread still alive.
void TamborilProcessor::start_and_prime(int timeout_ms) {
  if (running_.load(std::memory_order_acquire)) {
    std::cerr << "[tamboril] WARNING: start_and_prime() called on a running processor; ignoring. Call stop() first."
              << std::endl;
    return;
  }
  if (!initialised_.load(std::memory_order_acquire)) {
    std::cerr << "[tamboril] WARNING: start_and_prime() called before a successful init(); ignoring." << std::endl;
    return;
  }
  paused_.store(false, std::memory_order_release);
  priming_.store(true, std::memory_order_release);
  start();
  std::cout << "[tamboril] Priming ring buffers..." << std::endl;

  const auto t0 = std::chrono::steady_clock::now();
  // Widened before multiplying: 3000 ms is 3000000000 ns, too much for 32 bits.
  const int64_t timeout_ns = static_cast<int64_t>(timeout_ms) * 1000000;
  const uint64_t target = static_cast<uint64_t>(static_cast<int64_t>(config_.virtual_capacity));
  for (;;) {
    const uint64_t level = ring_L_.used();
    // Full means that another whole frame would not fit, as push takes all or nothing. With a
    // capacity of 6144 and frames of 1000 samples, it stops at 6000.
    if (level + kFrameSamples > target) break;
    // A loop that has ended by itself will add nothing more, so waiting for the timeout is
    // pointless.
    if (!running_.load(std::memory_order_acquire)) break;
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    if (elapsed > timeout_ns) {
      std::cerr << "[tamboril] WARNING: Ring priming timed out after " << timeout_ms << " ms (level=" << level << "/"
                << config_.virtual_capacity << " samples). Latency calibration may read a short output queue."
                << std::endl;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  paused_.store(true, std::memory_order_release);
  priming_.store(false, std::memory_order_release);
}

// Matches anywhere in the path, parent folders included, and is case-sensitive.
bool TamborilProcessor::is_delay_model() const {
  return config_.model_dir.find("calibrate") != std::string::npos ||
         config_.model_dir.find("delay") != std::string::npos;
}

}  // namespace tamboril
