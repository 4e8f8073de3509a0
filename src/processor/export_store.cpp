#include "processor/export_store.h"

#include <cstring>
#include <stdexcept>

namespace tamboril {

namespace {

// Frames of tokens the log may hold beyond its blocks' worth before it is
// trimmed (primed frames log tokens but no audio): room reserved up front
// so that appending tokens does not reallocate on the inference thread.
constexpr size_t kSpareTokenFrames = 256;

}  // namespace

ExportStore::Block::Block(size_t n) : data(new float[n]) {
  // Zeroing touches every page, so the appender's first writes do not fault.
  std::memset(data.get(), 0, n * sizeof(float));
}

void ExportStore::BlockQueue::push_back(BlockPtr block) {
  slots_[(head_ + size_) % slots_.size()] = std::move(block);
  ++size_;
}

ExportStore::BlockPtr ExportStore::BlockQueue::pop_front() {
  BlockPtr block = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return block;
}

void ExportStore::BlockQueue::clear() {
  for (BlockPtr& slot : slots_) slot.reset();
  head_ = 0;
  size_ = 0;
}

ExportStore::ExportStore(size_t block_samples, size_t max_blocks, size_t frame_samples)
    : block_samples_(block_samples),
      max_blocks_(max_blocks),
      frame_samples_(frame_samples),
      tokens_per_block_(frame_samples ? block_samples / frame_samples * kTokensPerFrame : 0),
      queues_{BlockQueue(max_blocks), BlockQueue(max_blocks), BlockQueue(max_blocks), BlockQueue(max_blocks)} {
  if (frame_samples == 0 || block_samples == 0 || block_samples % frame_samples != 0 || max_blocks == 0) {
    throw std::invalid_argument("export block size must be a positive multiple of the frame size");
  }
  tokens_.reserve((max_blocks_ + 1) * tokens_per_block_ + kSpareTokenFrames * kTokensPerFrame);
  maker_ = std::thread([this] { maker_loop(); });
}

ExportStore::~ExportStore() {
  stopping_.store(true, std::memory_order_release);
  wake_maker();
  maker_.join();
}

void ExportStore::wake_maker() {
  requests_.fetch_add(1, std::memory_order_release);
  requests_.notify_one();
}

// Frees what the store let go, then makes a zeroed block for every channel
// whose spare was taken; sleeps until the appender asks again.
void ExportStore::maker_loop() {
  for (;;) {
    const uint32_t seen = requests_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    for (Slot& slot : retired_) {
      if (slot.full.load(std::memory_order_acquire)) {
        slot.block.reset();
        slot.full.store(false, std::memory_order_release);
      }
    }
    bool made = false;
    for (Slot& slot : spares_) {
      if (!slot.full.load(std::memory_order_acquire)) {
        slot.block = std::make_shared<Block>(block_samples_);
        slot.full.store(true, std::memory_order_release);
        made = true;
      }
    }
    if (made) {
      std::lock_guard<std::mutex> lock(ready_mutex_);
      ready_cv_.notify_all();
    }
    requests_.wait(seen, std::memory_order_acquire);
  }
}

bool ExportStore::wait_for_spare_blocks(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(ready_mutex_);
  return ready_cv_.wait_for(lock, timeout, [this] {
    for (const Slot& slot : spares_) {
      if (!slot.full.load(std::memory_order_acquire)) return false;
    }
    return true;
  });
}

ExportStore::BlockPtr ExportStore::take_spare(int channel) {
  Slot& slot = spares_[static_cast<size_t>(channel)];
  BlockPtr block;
  if (slot.full.load(std::memory_order_acquire)) {
    block = std::move(slot.block);
    slot.full.store(false, std::memory_order_release);
  } else {
    // The maker fell behind (blocks filling faster than it can zero them):
    // keep every sample rather than the real-time promise.
    made_by_appender_.fetch_add(1, std::memory_order_relaxed);
    block = std::make_shared<Block>(block_samples_);
  }
  wake_maker();
  return block;
}

void ExportStore::retire(BlockPtr block) {
  for (Slot& slot : retired_) {
    if (!slot.full.load(std::memory_order_acquire)) {
      slot.block = std::move(block);
      slot.full.store(true, std::memory_order_release);
      wake_maker();
      return;
    }
  }
  // Every slot is taken: the reference goes here (snapshots usually hold
  // the block still, so nothing is freed).
}

void ExportStore::add_block(int channel) {
  BlockQueue& queue = queues_[static_cast<size_t>(channel)];
  if (queue.size() >= max_blocks_) {
    BlockPtr oldest = queue.pop_front();
    // No snapshot holds it: recycle. Otherwise leave it to the snapshots
    // and start a fresh block.
    if (oldest->leases.load(std::memory_order_acquire) == 0) {
      queue.push_back(std::move(oldest));
      return;
    }
    retire(std::move(oldest));
  }
  queue.push_back(take_spare(channel));
}

void ExportStore::lease(const BlockQueue& queue, std::vector<ConstExportBlock>& out) {
  out.clear();
  out.reserve(queue.size());
  for (size_t i = 0; i < queue.size(); ++i) {
    const BlockPtr& block = queue.at(i);
    block->leases.fetch_add(1, std::memory_order_relaxed);
    // The lease keeps the block alive and gives it back when the last copy
    // of the snapshot's pointer goes.
    std::shared_ptr<Block> holder(block.get(),
                                  [keep = block](Block* b) { b->leases.fetch_sub(1, std::memory_order_release); });
    out.emplace_back(holder, block->data.get());
  }
}

void ExportStore::append(const float* in_L, const float* in_R, const float* out_L, const float* out_R) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t a = count_ % block_samples_;
  if (a == 0) {
    const size_t blocks_before = queues_[0].size();
    for (int c = 0; c < kChannels; ++c) add_block(c);
    if (blocks_before >= max_blocks_ && tokens_.size() >= tokens_per_block_) {
      tokens_.erase(tokens_.begin(), tokens_.begin() + static_cast<std::ptrdiff_t>(tokens_per_block_));
    }
  }
  const size_t bytes = frame_samples_ * sizeof(float);
  const float* frames[kChannels] = {in_L, in_R, out_L, out_R};
  for (int c = 0; c < kChannels; ++c) {
    std::memcpy(queues_[static_cast<size_t>(c)].back()->data.get() + a, frames[c], bytes);
  }
  count_ += frame_samples_;
}

void ExportStore::append_tokens(const int* tokens, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.insert(tokens_.end(), tokens, tokens + count);
}

uint64_t ExportStore::samples_locked() const {
  const BlockQueue& queue = queues_[0];
  if (queue.empty()) return 0;
  const uint64_t rem = count_ % block_samples_;
  return (rem == 0 ? block_samples_ : rem) + (queue.size() - 1) * static_cast<uint64_t>(block_samples_);
}

uint64_t ExportStore::snapshot(ExportSnapshot& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  lease(queues_[0], out.in_L);
  lease(queues_[1], out.in_R);
  lease(queues_[2], out.out_L);
  lease(queues_[3], out.out_R);
  return samples_locked();
}

uint64_t ExportStore::samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_locked();
}

int ExportStore::seconds() const { return static_cast<int>(samples() / 48000); }

bool ExportStore::has_export() const { return samples() > 0; }

std::vector<int> ExportStore::tokens_snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tokens_;
}

size_t ExportStore::block_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queues_[0].size();
}

void ExportStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (BlockQueue& queue : queues_) queue.clear();
  count_ = 0;
  tokens_.clear();
}

}  // namespace tamboril
