#include "processor/export_store.h"

#include <cstring>
#include <stdexcept>

namespace tamboril {

ExportStore::ExportStore(size_t block_samples, size_t max_blocks, size_t frame_samples)
    : block_samples_(block_samples),
      max_blocks_(max_blocks),
      frame_samples_(frame_samples),
      tokens_per_block_(frame_samples ? block_samples / frame_samples * kTokensPerFrame : 0) {
  if (frame_samples == 0 || block_samples == 0 || block_samples % frame_samples != 0 || max_blocks == 0) {
    throw std::invalid_argument("export block size must be a positive multiple of the frame size");
  }
}

void ExportStore::add_block(std::deque<BlockPtr>& queue) {
  if (queue.size() >= max_blocks_) {
    BlockPtr oldest = std::move(queue.front());
    queue.pop_front();
    // No snapshot holds it: recycle. Otherwise leave it to the snapshots
    // and start a fresh block.
    if (oldest->leases.load(std::memory_order_acquire) == 0) {
      queue.push_back(std::move(oldest));
      return;
    }
  }
  queue.push_back(std::make_shared<Block>(block_samples_));
}

void ExportStore::lease(const std::deque<BlockPtr>& queue, std::vector<ConstExportBlock>& out) {
  out.clear();
  out.reserve(queue.size());
  for (const BlockPtr& block : queue) {
    block->leases.fetch_add(1, std::memory_order_relaxed);
    // The lease keeps the block alive and gives it back when the last copy
    // of the snapshot's pointer goes.
    std::shared_ptr<Block> holder(block.get(), [keep = block](Block* b) {
      b->leases.fetch_sub(1, std::memory_order_release);
    });
    out.emplace_back(holder, block->data.get());
  }
}

void ExportStore::append(const float* in_L, const float* in_R, const float* out_L, const float* out_R) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t a = count_ % block_samples_;
  if (a == 0) {
    const size_t blocks_before = in_L_.size();
    add_block(in_L_);
    add_block(in_R_);
    add_block(out_L_);
    add_block(out_R_);
    if (blocks_before >= max_blocks_ && tokens_.size() >= tokens_per_block_) {
      tokens_.erase(tokens_.begin(), tokens_.begin() + static_cast<std::ptrdiff_t>(tokens_per_block_));
    }
  }
  const size_t bytes = frame_samples_ * sizeof(float);
  std::memcpy(in_L_.back()->data.get() + a, in_L, bytes);
  std::memcpy(in_R_.back()->data.get() + a, in_R, bytes);
  std::memcpy(out_L_.back()->data.get() + a, out_L, bytes);
  std::memcpy(out_R_.back()->data.get() + a, out_R, bytes);
  count_ += frame_samples_;
}

void ExportStore::append_tokens(const int* tokens, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.insert(tokens_.end(), tokens, tokens + count);
}

uint64_t ExportStore::samples_locked() const {
  if (in_L_.empty()) return 0;
  const uint64_t rem = count_ % block_samples_;
  return (rem == 0 ? block_samples_ : rem) + (in_L_.size() - 1) * static_cast<uint64_t>(block_samples_);
}

uint64_t ExportStore::snapshot(ExportSnapshot& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  lease(in_L_, out.in_L);
  lease(in_R_, out.in_R);
  lease(out_L_, out.out_L);
  lease(out_R_, out.out_R);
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
  return in_L_.size();
}

void ExportStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  in_L_.clear();
  in_R_.clear();
  out_L_.clear();
  out_R_.clear();
  count_ = 0;
  tokens_.clear();
}

}  // namespace tamboril
