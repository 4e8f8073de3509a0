#pragma once
// A null sink's monitor recorded into memory (its first channel), for tests
// that check what was played on the sink.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/pulse_backend.h"
#include "audio/pulse_null_sink.h"

namespace tamboril::testing {

// The first channel of a monitor, recorded into memory on the input thread.
class MonitorRecorder {
 public:
  MonitorRecorder(audio::PulseBackend& backend, const std::string& monitor, size_t seconds = 60)
      : samples_(48000 * seconds) {
    const auto inputs = backend.list_devices(true);
    const audio::DeviceInfo* device = audio::testing::find_uid(inputs, monitor);
    if (!device) return;
    const auto channels = static_cast<size_t>(device->channels);
    std::string error;
    stream_ = backend.open_input(
        *device,
        [this, channels](const float* data, std::uint32_t frames, std::uint64_t) {
          size_t n = count_.load(std::memory_order_relaxed);
          for (std::uint32_t i = 0; i < frames && n < samples_.size(); ++i) samples_[n++] = data[i * channels];
          count_.store(n, std::memory_order_release);
        },
        &error);
    if (stream_ && !stream_->start(&error)) stream_.reset();
  }
  bool ok() const { return stream_ != nullptr; }
  size_t count() const { return count_.load(std::memory_order_acquire); }
  // The index of the first sample above `level` from `from` on, or count().
  size_t firstAbove(float level, size_t from = 0) const {
    const size_t n = count();
    for (size_t i = from; i < n; ++i) {
      if (std::fabs(samples_[i]) > level) return i;
    }
    return n;
  }
  float peak(size_t from, size_t to) const {
    float p = 0.0f;
    for (size_t i = from; i < std::min(to, count()); ++i) p = std::max(p, std::fabs(samples_[i]));
    return p;
  }

 private:
  std::vector<float> samples_;
  std::atomic<size_t> count_{0};
  std::unique_ptr<audio::InputStream> stream_;
};

}  // namespace tamboril::testing
