// The inference thread appends while the main thread snapshots and reads:
// the samples of a held snapshot never change, even when the store is full
// and would recycle the blocks the snapshot holds.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "processor/export_store.h"

namespace tamboril {
namespace {

constexpr size_t kFrame = 16;

TEST(ExportStoreConcurrencyTest, HeldSnapshotsStayIntactWhileTheWriterRecycles) {
  ExportStore store(kFrame * 4, 3, kFrame);
  constexpr int kFrames = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<float> frame(kFrame);
    for (int f = 0; f < kFrames; ++f) {
      std::fill(frame.begin(), frame.end(), static_cast<float>(f));
      const int tokens[8] = {f, 0, 0, 0, 0, 0, 0, 0};
      store.append_tokens(tokens, 8);
      store.append(frame.data(), frame.data(), frame.data(), frame.data());
    }
    done.store(true);
  });

  int snapshots = 0;
  while (!done.load() || snapshots == 0) {
    ExportSnapshot snap;
    const uint64_t n = store.snapshot(snap);
    if (n == 0) continue;
    ++snapshots;
    // Valid samples run over consecutive frame numbers, block after block.
    auto check = [&](const std::vector<ConstExportBlock>& blocks) {
      std::vector<float> seen;
      uint64_t left = n;
      const uint64_t last_len = n - (blocks.size() - 1) * kFrame * 4;
      for (size_t b = 0; b < blocks.size(); ++b) {
        const uint64_t len = b + 1 == blocks.size() ? last_len : kFrame * 4;
        for (uint64_t i = 0; i < len && left > 0; i += kFrame, left -= kFrame) seen.push_back(blocks[b][i]);
      }
      return seen;
    };
    const std::vector<float> before = check(snap.out_R);
    for (size_t i = 1; i < before.size(); ++i) ASSERT_EQ(before[i], before[i - 1] + 1) << i;
    std::this_thread::yield();
    ASSERT_EQ(check(snap.out_R), before);
    ASSERT_EQ(check(snap.in_L), before);
  }
  writer.join();
  EXPECT_GT(snapshots, 0);
  EXPECT_EQ(store.block_count(), 3u);
  // 5000 blocks were started: the token log keeps the last 3 blocks' worth
  // plus what the newest block holds.
  EXPECT_EQ(store.tokens_snapshot().size(), 3u * 4 * 8);
}

}  // namespace
}  // namespace tamboril
