#pragma once
// The inference thread's stand-in for the audio tests: a thread that keeps
// the processor's output rings topped up with a tone and empties its
// microphone rings, counting the frames it took, until it is stopped.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "processor/tamboril_processor.h"

namespace tamboril {

class RingFeeder {
 public:
  RingFeeder(TamborilProcessor& processor, std::chrono::microseconds period)
      : p_(processor), thread_([this, period] { run(period); }) {}
  ~RingFeeder() { stop(); }
  RingFeeder(const RingFeeder&) = delete;
  RingFeeder& operator=(const RingFeeder&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Frames taken from the microphone rings so far.
  uint64_t recorded() const { return recorded_.load(); }

 private:
  void run(std::chrono::microseconds period) {
    std::vector<float> block(480), scratch(8192);
    uint64_t n = 0;
    while (!stop_) {
      while (p_.ring_L_.free() >= block.size() && p_.ring_R_.free() >= block.size()) {
        for (float& s : block) s = 0.25f * static_cast<float>(std::sin(static_cast<double>(n++) * 0.05));
        p_.ring_L_.push(block.data(), block.size());
        p_.ring_R_.push(block.data(), block.size());
      }
      const uint64_t k = std::min<uint64_t>({p_.ring_mic_L_.used(), p_.ring_mic_R_.used(), scratch.size()});
      p_.ring_mic_L_.pop(scratch.data(), k);
      p_.ring_mic_R_.pop(scratch.data(), k);
      recorded_ += k;
      std::this_thread::sleep_for(period);
    }
  }

  TamborilProcessor& p_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> recorded_{0};
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace tamboril
