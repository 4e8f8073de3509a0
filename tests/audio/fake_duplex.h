#pragma once
// A duplex device on the fake backend, driven by a thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "audio/device_backend_fake.h"
#include "audio/monotonic_clock.h"

namespace tamboril::audio::testing {

// Stands in for a duplex device on the fake backend: one thread plays a
// device cycle through the output render function and records the same
// cycle through the capture function, where the input hears the output
// `delay` samples late (as through a cable) with -60 dBFS noise. Both directions
// are stamped with one sample clock (or 0 without stamps), and the device
// runs about ten times faster than real time.
class FakeDuplex {
 public:
  FakeDuplex(FakeBackend& backend, size_t delay, bool stamps) : backend_(backend), delay_(delay), stamps_(stamps) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeDuplex() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    constexpr uint32_t kBlock = 512;
    constexpr size_t kHistory = 1 << 19;
    std::vector<float> history(kHistory, 0.0f);
    std::vector<float> left(kBlock), right(kBlock), interleaved(2 * kBlock);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    const uint64_t origin = calibration::monotonic_now_ns();
    for (size_t position = 0; !stop_; position += kBlock) {
      const uint64_t t = stamps_ ? origin + position * 1'000'000'000ULL / 48000 : 0;
      backend_.output->render(left.data(), right.data(), kBlock, t);
      for (uint32_t i = 0; i < kBlock; ++i) {
        history[(position + i) % kHistory] = left[i];
        const size_t p = position + i;
        const float heard = p >= delay_ ? history[(p - delay_) % kHistory] : 0.0f;
        interleaved[2 * i] = heard + noise(rng);
        interleaved[2 * i + 1] = heard + noise(rng);
      }
      backend_.input->capture(interleaved.data(), kBlock, t);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // device pacing
    }
  }

  FakeBackend& backend_;
  const size_t delay_;
  const bool stamps_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tamboril::audio::testing
