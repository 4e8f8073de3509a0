#pragma once
// Single-producer single-consumer ring of one audio channel. Lock-free,
// wait-free and allocation-free: the audio threads call push and pop from
// their real-time callbacks.
//
// Positions only grow; the slot of position p is p & kMask. Each side reads
// the other side's position with acquire and publishes its own with release
// after touching the samples.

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
    const uint64_t fill =
        write_pos_.load(std::memory_order_relaxed) - read_pos_.load(std::memory_order_acquire);
    const uint64_t cap = virtual_capacity_.load(std::memory_order_relaxed);
    return cap < fill ? 0 : cap - fill;
  }

  // Producer side: writes all n samples, or nothing when they do not fit.
  bool push(const float* src, uint64_t n) {
    if (free() < n) return false;
    const uint64_t w = write_pos_.load(std::memory_order_relaxed);
    copy_in(w & kMask, src, n);
    write_pos_.store(w + n, std::memory_order_release);
    return true;
  }

  // Consumer side: takes min(fill, n) samples, zero-fills the rest of dst.
  uint64_t pop(float* dst, uint64_t n) {
    const uint64_t r = read_pos_.load(std::memory_order_relaxed);
    const uint64_t fill = write_pos_.load(std::memory_order_acquire) - r;
    const uint64_t k = fill < n ? fill : n;
    copy_out(r & kMask, dst, k);
    if (k < n) std::memset(dst + k, 0, (n - k) * sizeof(float));
    read_pos_.store(r + k, std::memory_order_release);
    return k;
  }

  // Consumer side: drops up to n samples; returns how many were dropped.
  uint64_t discard(uint64_t n) {
    const uint64_t r = read_pos_.load(std::memory_order_relaxed);
    const uint64_t fill = write_pos_.load(std::memory_order_acquire) - r;
    const uint64_t k = fill < n ? fill : n;
    read_pos_.store(r + k, std::memory_order_release);
    return k;
  }

  // Only while neither side runs.
  void reset() {
    write_pos_.store(0, std::memory_order_release);
    read_pos_.store(0, std::memory_order_release);
  }

  void set_virtual_capacity(uint64_t capacity) {
    virtual_capacity_.store(capacity < kSize ? capacity : kSize, std::memory_order_relaxed);
  }
  uint64_t virtual_capacity() const { return virtual_capacity_.load(std::memory_order_relaxed); }

  uint64_t write_position() const { return write_pos_.load(std::memory_order_acquire); }
  uint64_t read_position() const { return read_pos_.load(std::memory_order_acquire); }

 private:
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
  alignas(64) std::atomic<uint64_t> write_pos_{0};
  alignas(64) std::atomic<uint64_t> read_pos_{0};
  std::atomic<uint64_t> virtual_capacity_{2048};
};

}  // namespace tamboril
