// The inference thread's side of the export store under the real-time
// checker: appending frames and tokens, starting new blocks, recycling full
// ones and replacing blocks a snapshot holds never makes or frees a block
// (or anything else) on the appending thread, whose only lock is the
// store's own mutex; and every sample still lands where it belongs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "processor/export_store.h"
#include "realtime_guard.h"

namespace tamboril {
namespace {

using testing::RealtimeGuard;

constexpr size_t kFrame = 16;
constexpr size_t kFramesPerBlock = 4;
constexpr size_t kMaxBlocks = 3;

TEST(ExportStoreRealtime, AppendingNeverAllocatesOnceSpareBlocksAreReady) {
  ExportStore store(kFrame * kFramesPerBlock, kMaxBlocks, kFrame);
  RealtimeGuard guard;
  std::vector<float> frame(kFrame);
  std::vector<ExportSnapshot> held;
  long f = 0;
  // 12 blocks: the store fills (3 blocks), recycles, and twice replaces the
  // blocks of a snapshot held by the main thread.
  for (int block = 0; block < 12; ++block) {
    // Between block starts the maker has time to get ahead; the test waits
    // for it instead of guessing how long that takes.
    ASSERT_TRUE(store.wait_for_spare_blocks(std::chrono::seconds(10)));
    if (block == 5 || block == 8) {
      held.emplace_back();
      store.snapshot(held.back());
    }
    if (block == 9) held.erase(held.begin());  // given back while the store runs
    std::thread appender([&] {
      platform::RealtimeScope audio;  // the inference thread's frame
      for (size_t i = 0; i < kFramesPerBlock; ++i, ++f) {
        std::fill(frame.begin(), frame.end(), static_cast<float>(f));
        const int tokens[8] = {static_cast<int>(f), 0, 0, 0, 0, 0, 0, 0};
        store.append_tokens(tokens, 8);
        store.append(frame.data(), frame.data(), frame.data(), frame.data());
      }
    });
    appender.join();
  }
  guard.disarm();
  size_t allocations = 0, other_locks = 0;
  for (const testing::RealtimeFinding& finding : guard.findings()) {
    if (testing::is_allocation(finding.kind)) {
      ++allocations;
    } else if (finding.lock != store.mutex().native_handle()) {
      ++other_locks;
    }
  }
  EXPECT_EQ(allocations, 0u) << guard.report();
  EXPECT_EQ(other_locks, 0u) << guard.report();
  EXPECT_EQ(guard.total(), 2u * 12 * kFramesPerBlock);  // each append and each token append
  EXPECT_EQ(store.blocks_made_by_appender(), 0u);

  // The newest three blocks hold frames 36..47, the snapshot still held its
  // own frames 20..31 (taken before block 8 started).
  ExportSnapshot now;
  ASSERT_EQ(store.snapshot(now), kMaxBlocks * kFramesPerBlock * kFrame);
  for (size_t b = 0; b < kMaxBlocks; ++b) {
    for (size_t i = 0; i < kFramesPerBlock; ++i) {
      const float expected = static_cast<float>(36 + b * kFramesPerBlock + i);
      EXPECT_EQ(now.in_L[b][i * kFrame], expected);
      EXPECT_EQ(now.out_R[b][i * kFrame + kFrame - 1], expected);
      EXPECT_EQ(held.back().in_R[b][i * kFrame], expected - 16);
    }
  }
  const std::vector<int> tokens = store.tokens_snapshot();
  ASSERT_EQ(tokens.size(), kMaxBlocks * kFramesPerBlock * 8);
  EXPECT_EQ(tokens.front(), 36);
}

}  // namespace
}  // namespace tamboril
