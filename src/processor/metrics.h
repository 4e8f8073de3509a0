#pragma once

#include <atomic>

namespace tamboril {

// Written by the inference thread, read by the controller for the page.
struct Metrics {
  std::atomic<float> frame_ms{0.0f};
  std::atomic<float> mic_backlog_ms{0.0f};
  std::atomic<float> out_queue_ms{0.0f};
  std::atomic<int> resync_events{0};
  std::atomic<int> stale_steps{0};
  std::atomic<float> busy_ms{0.0f};
  std::atomic<int> live_style_age_frames{-1};
};

}  // namespace tamboril
