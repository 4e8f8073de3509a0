#pragma once
// Single-producer single-consumer ring of one audio channel. Lock-free,
// wait-free and allocation-free: the audio threads call push and pop from
// their real-time callbacks.
//
// Positions only grow; the slot of position p is p & kMask. Each side reads
// the other side's position with acquire and publishes its own with release
// after touching the samples. The two positions sit on separate cache lines,
// and each side keeps its own copy of the other side's position, reloaded
// only when the copy says the ring is too full (producer) or too empty
// (consumer): positions only grow, so a stale copy errs on the safe side and
// a reload gives the exact answer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tamboril {

class alignas(64) RingBuffer {
 public:
  static constexpr uint64_t kSize = 8192;
  static constexpr uint64_t kMask = kSize - 1;

  RingBuffer() { std::memset(buffer_, 0, sizeof buffer_); }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Fill: samples written and not yet read.
  uint64_t used() const {
    return write_pos_.load(std::memory_order_acquire) - read_pos_.load(std::memory_order_acquire);
  }

  // Producer side: room left under the virtual capacity.
  uint64_t free() const {
    const uint64_t fill = write_pos_.load(std::memory_order_relaxed) - read_pos_.load(std::memory_order_acquire);
    const uint64_t cap = virtual_capacity_.load(std::memory_order_relaxed);
    return cap < fill ? 0 : cap - fill;
  }

  // Producer side: writes all n samples, or nothing when they do not fit.
  bool push(const float* src, uint64_t n) {
    const uint64_t w = write_pos_.load(std::memory_order_relaxed);
    const uint64_t cap = virtual_capacity_.load(std::memory_order_relaxed);
    if (room(w, cached_read_pos_, cap) < n) {
      cached_read_pos_ = read_pos_.load(std::memory_order_acquire);
      if (room(w, cached_read_pos_, cap) < n) return false;
    }
    copy_in(w & kMask, src, n);
    write_pos_.store(w + n, std::memory_order_release);
    return true;
  }

  // Consumer side: takes min(fill, n) samples, zero-fills the rest of dst.
  uint64_t pop(float* dst, uint64_t n) {
    const uint64_t r = read_pos_.load(std::memory_order_relaxed);
    const uint64_t k = take(r, n);
    copy_out(r & kMask, dst, k);
    if (k < n) std::memset(dst + k, 0, (n - k) * sizeof(float));
    read_pos_.store(r + k, std::memory_order_release);
    return k;
  }

  // Consumer side: drops up to n samples; returns how many were dropped.
  uint64_t discard(uint64_t n) {
    const uint64_t r = read_pos_.load(std::memory_order_relaxed);
    const uint64_t k = take(r, n);
    read_pos_.store(r + k, std::memory_order_release);
    return k;
  }

  // Only while neither side runs.
  void reset() {
    write_pos_.store(0, std::memory_order_release);
    read_pos_.store(0, std::memory_order_release);
    cached_read_pos_ = 0;
    cached_write_pos_ = 0;
  }

  void set_virtual_capacity(uint64_t capacity) {
    virtual_capacity_.store(capacity < kSize ? capacity : kSize, std::memory_order_relaxed);
  }
  uint64_t virtual_capacity() const { return virtual_capacity_.load(std::memory_order_relaxed); }

  uint64_t write_position() const { return write_pos_.load(std::memory_order_acquire); }
  uint64_t read_position() const { return read_pos_.load(std::memory_order_acquire); }

 private:
  static uint64_t room(uint64_t write_pos, uint64_t read_pos, uint64_t cap) {
    const uint64_t fill = write_pos - read_pos;
    return cap < fill ? 0 : cap - fill;
  }
  // Consumer side: min(fill, n), reloading the producer's position only when
  // the copy holds fewer than n samples.
  uint64_t take(uint64_t read_pos, uint64_t n) {
    uint64_t fill = cached_write_pos_ - read_pos;
    if (fill < n) {
      cached_write_pos_ = write_pos_.load(std::memory_order_acquire);
      fill = cached_write_pos_ - read_pos;
    }
    return fill < n ? fill : n;
  }
  void copy_in(uint64_t slot, const float* src, uint64_t n) {
    const uint64_t first = kSize - slot < n ? kSize - slot : n;
    std::memcpy(buffer_ + slot, src, first * sizeof(float));
    if (n > first) std::memcpy(buffer_, src + first, (n - first) * sizeof(float));
  }
  void copy_out(uint64_t slot, float* dst, uint64_t n) const {
    const uint64_t first = kSize - slot < n ? kSize - slot : n;
    std::memcpy(dst, buffer_ + slot, first * sizeof(float));
    if (n > first) std::memcpy(dst + first, buffer_, (n - first) * sizeof(float));
  }

  float buffer_[kSize];
  // Producer's line: its position and its copy of the consumer's.
  alignas(64) std::atomic<uint64_t> write_pos_{0};
  uint64_t cached_read_pos_ = 0;
  // Consumer's line: its position and its copy of the producer's.
  alignas(64) std::atomic<uint64_t> read_pos_{0};
  uint64_t cached_write_pos_ = 0;
  std::atomic<uint64_t> virtual_capacity_{2048};
};

}  // namespace tamboril
