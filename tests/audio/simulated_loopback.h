#pragma once
// Two threads that stand in for the output and input audio threads of a
// device pair joined by a cable: whatever the output hook renders comes back
// into the input hook `delay_samples` later (fractional delays through a
// windowed-sinc interpolator), scaled by `gain`, with white noise added.
//
// Each device keeps its own sample clock on CLOCK_MONOTONIC: callback k of a
// device is stamped origin + k * block / 48 kHz. The input device's origin
// lies `input_origin_samples` after the output's. Input sample r carries the
// output sample that was handed out at the same instant less the delay, so
// the round trip seen from the callbacks is exactly `delay_samples`.
//
// The output may drop out (run dry and play silence for a while).
//
// real_time: callbacks are paced on CLOCK_MONOTONIC like a device. Otherwise
// the devices run about ten times faster than real time (same stamps
// spacing), for tests that only need the state machine.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "audio/calibration_engine.h"
#include "audio/monotonic_clock.h"

namespace tamboril::calibration::testing {

struct LoopbackConfig {
  double delay_samples = 480.0;
  double gain = 0.5;
  double noise_rms = 0.001;  // -60 dBFS
  std::uint32_t output_block = 512;
  std::uint32_t input_block = 480;  // a callback; handed on in chunks of at most 512 frames
  std::int64_t input_origin_samples = 0;
  bool real_time = true;
  bool input_enabled = true;
  // A dropout: after `dropout_after_cycles` output cycles in the engine
  // state `dropout_state`, the output runs dry and plays `dropout_samples`
  // of silence before its next cycle.
  EngineState dropout_state = EngineState::PlayingSweep;
  std::uint32_t dropout_after_cycles = 0;
  std::int64_t dropout_samples = 0;
};

class SimulatedLoopback {
 public:
  static constexpr double kRate = 48000.0;
  static constexpr std::size_t kHistory = 1 << 19;  // about 11 s of output
  static constexpr int kTaps = 16;                  // interpolator half-length

  SimulatedLoopback(CalibrationEngine& engine, LoopbackConfig config)
      : engine_(engine), config_(config), history_(kHistory, 0.0f) {}
  ~SimulatedLoopback() { stop(); }

  void start() {
    origin_ns_ = monotonic_now_ns() + 5'000'000;
    output_thread_ = std::thread([this] { output_loop(); });
    if (config_.input_enabled) input_thread_ = std::thread([this] { input_loop(); });
  }

  void stop() {
    stop_.store(true);
    if (output_thread_.joinable()) output_thread_.join();
    if (input_thread_.joinable()) input_thread_.join();
  }

  // Output cycles in which the engine left the buffers to the caller.
  std::uint64_t cycles_left_to_rings() const { return left_to_rings_.load(); }

 private:
  std::uint64_t stamp(std::int64_t position, std::int64_t origin_samples) const {
    const double ns = static_cast<double>(position + origin_samples) * 1e9 / kRate;
    return origin_ns_ + static_cast<std::uint64_t>(std::llround(ns));
  }

  void wait_until(std::uint64_t t_ns) const {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t_ns / 1'000'000'000ULL);
    ts.tv_nsec = static_cast<long>(t_ns % 1'000'000'000ULL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
  }

  void output_loop() {
    const std::uint32_t block = config_.output_block;
    std::vector<float> left(block), right(block);
    std::int64_t position = 0;
    std::uint32_t cycles_in_dropout_state = 0;
    bool dropped_out = false;
    while (!stop_.load()) {
      const EngineState state = engine_.state_.load();
      if (!dropped_out && config_.dropout_samples > 0 && state == config_.dropout_state &&
          cycles_in_dropout_state++ == config_.dropout_after_cycles) {
        // The output ran dry: the device played silence meanwhile.
        for (std::int64_t i = 0; i < config_.dropout_samples; ++i) {
          history_[static_cast<std::size_t>(position + i) & (kHistory - 1)] = 0.0f;
        }
        position += config_.dropout_samples;
        rendered_.store(position);
        dropped_out = true;
      }
      const std::uint64_t t = stamp(position, 0);
      if (config_.real_time) {
        wait_until(t);
      } else {
        // Stay at most one block ahead of the input device.
        while (!stop_.load() && config_.input_enabled &&
               position > input_position_.load() + config_.input_origin_samples + static_cast<std::int64_t>(block)) {
          std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
      }
      if (!engine_.render_playback(left.data(), right.data(), block, t)) {
        std::fill(left.begin(), left.end(), 0.0f);  // the rings would play here
        left_to_rings_.fetch_add(1);
      }
      for (std::uint32_t i = 0; i < block; ++i) {
        history_[static_cast<std::size_t>(position + i) & (kHistory - 1)] = left[i];
      }
      position += block;
      rendered_.store(position);
    }
  }

  // Output signal at a fractional position; silence before the first sample.
  float output_at(double x) const {
    const double base = std::floor(x);
    const double frac = x - base;
    const auto sample = [this](std::int64_t p) {
      return p < 0 ? 0.0f : history_[static_cast<std::size_t>(p) & (kHistory - 1)];
    };
    if (frac == 0.0) return sample(static_cast<std::int64_t>(base));
    double sum = 0.0;
    for (int m = -kTaps + 1; m <= kTaps; ++m) {
      const double d = frac - m;  // distance from tap base + m to x
      const double sinc = std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
      const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * d / (kTaps + 1)) +
                       0.08 * std::cos(2.0 * std::numbers::pi * d / (kTaps + 1));
      sum += sample(static_cast<std::int64_t>(base) + m) * sinc * w;
    }
    return static_cast<float>(sum);
  }

  void input_loop() {
    const std::uint32_t block = config_.input_block;
    std::vector<float> left(block), right(block);
    std::mt19937 rng(1234);
    std::normal_distribution<double> noise(0.0, config_.noise_rms);
    std::int64_t position = 0;
    while (!stop_.load()) {
      const std::uint64_t t = stamp(position, config_.input_origin_samples);
      if (config_.real_time) wait_until(t);
      // Output positions heard by this callback, plus the interpolator's reach.
      const double first = static_cast<double>(position + config_.input_origin_samples) - config_.delay_samples;
      const std::int64_t needed = static_cast<std::int64_t>(std::ceil(first)) + block + kTaps + 1;
      while (!stop_.load() && rendered_.load() < needed) std::this_thread::yield();
      if (stop_.load()) break;
      for (std::uint32_t i = 0; i < block; ++i) {
        const double heard = config_.gain * output_at(first + i);
        left[i] = static_cast<float>(heard + noise(rng));
        right[i] = static_cast<float>(heard + noise(rng));
      }
      for (std::uint32_t done = 0; done < block;) {
        const std::uint32_t n = std::min<std::uint32_t>(block - done, 512);
        engine_.capture_input(left.data() + done, right.data() + done, n, t, done);
        done += n;
      }
      position += block;
      input_position_.store(position);
    }
  }

  CalibrationEngine& engine_;
  const LoopbackConfig config_;
  std::vector<float> history_;
  std::uint64_t origin_ns_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> rendered_{0};
  std::atomic<std::int64_t> input_position_{0};
  std::atomic<std::uint64_t> left_to_rings_{0};
  std::thread output_thread_;
  std::thread input_thread_;
};

}  // namespace tamboril::calibration::testing
