// Style refreshes from two threads: the inference thread's refresh while the
// processor runs, the setters' refresh once it has stopped, and presets and
// token reads from the main thread throughout. No model is loaded, so no
// array work runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "processor/tamboril_processor.h"

namespace tamboril {
namespace {

TEST(StyleRefreshConcurrency, RefreshesNeverOverlap) {
  TamborilProcessor p;
  p.live_input_style_ = 0.0f;
  const std::vector<int> a = {325, 98, 979, 657, 802, 453, 475, 622, 729, 934, 567, 782};
  const std::vector<int> b = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ::testing::internal::CaptureStdout();
  std::atomic<bool> done{false};
  p.running_ = true;
  // The inference thread: refreshes while running, then, once stopped, keeps
  // calling the setters as the main thread of another window would.
  std::thread loop([&] {
    for (int i = 0; !done.load(); ++i) {
      if (p.running_.load()) {
        p.update_tonalis_tokens();
      } else {
        p.set_style_sub_variant(i % 5);
      }
    }
  });
  for (int i = 0; i < 3000; ++i) {
    if (i == 1500) p.running_ = false;
    p.set_style_tokens(i % 2 ? a : b);
    p.set_style_variant(i % 1024);
    p.set_style_resolution(i % 13);
    std::vector<int> tokens, cells;
    p.get_current_quarn_tokens(tokens, cells);
    ASSERT_EQ(tokens.size(), cells.size());
    (void)p.get_preset_tokens();
  }
  done = true;
  loop.join();
  ::testing::internal::GetCapturedStdout();
  // Settled: the last preset with variant 0 at full resolution.
  p.set_style_tokens(a);
  p.set_style_sub_variant(0);
  p.set_style_variant(0);
  p.set_style_resolution(12);
  EXPECT_EQ(p.style_tokens_, a);
}

}  // namespace
}  // namespace tamboril
