#pragma once
// What was played, kept for saving: input and output audio per channel in
// fixed-size blocks (the last `max_blocks` of them) plus the token log.
//
// Blocks are leased to snapshots: a snapshot keeps its blocks alive, and a
// block leased to a snapshot is never recycled (a fresh block takes its
// place), so an export in progress never reads samples being overwritten.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tamboril {

// One channel's samples of one block, as handed to a snapshot.
using ConstExportBlock = std::shared_ptr<const float[]>;

struct ExportSnapshot {
  std::vector<ConstExportBlock> in_L, in_R, out_L, out_R;  // oldest first
};

class ExportStore {
 public:
  static constexpr size_t kDefaultBlockSamples = 720000;  // 15 s
  static constexpr size_t kDefaultMaxBlocks = 120;        // 30 min
  static constexpr size_t kDefaultFrameSamples = 1920;
  static constexpr size_t kTokensPerFrame = 8;

  // block_samples must be a positive multiple of frame_samples.
  explicit ExportStore(size_t block_samples = kDefaultBlockSamples, size_t max_blocks = kDefaultMaxBlocks,
                       size_t frame_samples = kDefaultFrameSamples);
  ExportStore(const ExportStore&) = delete;
  ExportStore& operator=(const ExportStore&) = delete;

  // One frame (frame_samples floats each) of input and matching output.
  void append(const float* in_L, const float* in_R, const float* out_L, const float* out_R);
  // Appends to the token log.
  void append_tokens(const int* tokens, size_t count);

  // Fills `out` with the blocks, oldest first; returns the valid samples per
  // channel (0 and empty lists without blocks).
  uint64_t snapshot(ExportSnapshot& out) const;
  // Valid samples per channel, for a caller holding mutex().
  uint64_t samples_locked() const;
  uint64_t samples() const;
  int seconds() const;
  bool has_export() const;
  std::vector<int> tokens_snapshot() const;
  size_t block_count() const;
  // Frees every block and empties the token log.
  void clear();

  std::mutex& mutex() const { return mutex_; }
  size_t block_samples() const { return block_samples_; }
  size_t frame_samples() const { return frame_samples_; }

 private:
  struct Block {
    explicit Block(size_t n) : data(new float[n]()) {}
    std::unique_ptr<float[]> data;
    // Snapshots holding this block. Taken under the mutex; given back with
    // release so that the writer (acquire) sees the reads as finished.
    std::atomic<int> leases{0};
  };
  using BlockPtr = std::shared_ptr<Block>;

  void add_block(std::deque<BlockPtr>& queue);
  static void lease(const std::deque<BlockPtr>& queue, std::vector<ConstExportBlock>& out);

  const size_t block_samples_;
  const size_t max_blocks_;
  const size_t frame_samples_;
  const size_t tokens_per_block_;

  mutable std::mutex mutex_;
  std::deque<BlockPtr> in_L_, in_R_, out_L_, out_R_;
  uint64_t count_ = 0;
  std::vector<int> tokens_;
};

}  // namespace tamboril
