#pragma once
// What was played, kept for saving: input and output audio per channel in
// fixed-size blocks (the last `max_blocks` of them) plus the token log.
//
// Blocks are leased to snapshots: a snapshot keeps its blocks alive, and a
// block leased to a snapshot is never recycled (a fresh block takes its
// place), so an export in progress never reads samples being overwritten.
//
// The appending thread (the inference thread) never makes or frees a block
// itself: a thread of the store's own keeps one zeroed block per channel
// ready ahead of need and frees the blocks the store lets go. Both hand-overs
// are single-slot exchanges on atomics; the appending thread only waits for
// the store's mutex, which every other operation holds for short copies.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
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
  ~ExportStore();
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

  // Waits until a zeroed block is ready for every channel (the next new
  // block will not be made by the appending thread); false on time-out.
  bool wait_for_spare_blocks(std::chrono::milliseconds timeout) const;
  // Blocks the appending thread had to make itself because none was ready.
  uint64_t blocks_made_by_appender() const { return made_by_appender_.load(std::memory_order_relaxed); }

  std::mutex& mutex() const { return mutex_; }
  size_t block_samples() const { return block_samples_; }
  size_t frame_samples() const { return frame_samples_; }

 private:
  static constexpr int kChannels = 4;  // in L, in R, out L, out R

  struct Block {
    explicit Block(size_t n);
    std::unique_ptr<float[]> data;
    // Snapshots holding this block. Taken under the mutex; given back with
    // release so that the writer (acquire) sees the reads as finished.
    std::atomic<int> leases{0};
  };
  using BlockPtr = std::shared_ptr<Block>;

  // One channel's blocks, oldest first, in slots sized once: blocks come and
  // go without the queue allocating.
  class BlockQueue {
   public:
    explicit BlockQueue(size_t capacity) : slots_(capacity) {}
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const BlockPtr& at(size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
    const BlockPtr& back() const { return at(size_ - 1); }
    void push_back(BlockPtr block);  // size() < capacity
    BlockPtr pop_front();
    void clear();

   private:
    std::vector<BlockPtr> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
  };

  // A block handed from one thread to another through one atomic flag.
  struct Slot {
    BlockPtr block;
    std::atomic<bool> full{false};
  };

  void add_block(int channel);
  BlockPtr take_spare(int channel);
  void retire(BlockPtr block);
  void wake_maker();
  void maker_loop();
  static void lease(const BlockQueue& queue, std::vector<ConstExportBlock>& out);

  const size_t block_samples_;
  const size_t max_blocks_;
  const size_t frame_samples_;
  const size_t tokens_per_block_;

  mutable std::mutex mutex_;
  std::array<BlockQueue, kChannels> queues_;
  uint64_t count_ = 0;
  std::vector<int> tokens_;

  // The block maker: a spare per channel, and blocks let go by the store
  // waiting to be freed. The appender bumps `requests_` and notifies it.
  std::array<Slot, kChannels> spares_;
  std::array<Slot, 2 * kChannels> retired_;
  std::atomic<uint32_t> requests_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> made_by_appender_{0};
  mutable std::mutex ready_mutex_;  // the maker and wait_for_spare_blocks only
  mutable std::condition_variable ready_cv_;
  std::thread maker_;
};

}  // namespace tamboril
