// Built with -ffp-contract=off: the only fused multiply-add is the explicit one.
#include "style/numpy_random_state.h"

#include <cmath>

namespace quillon::core::detail {

namespace {
constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908B0DFu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7FFFFFFFu;
}  // namespace

NumpyRandomState::NumpyRandomState(uint32_t seed) {
  words_[0] = seed;
  for (int i = 1; i < kN; ++i) {
    const uint32_t prev = words_[static_cast<size_t>(i - 1)];
    // Unsigned arithmetic wraps modulo 2^32. Adding i keeps seed 0 usable: words 0 and 1 become 0
    // and 1.
    words_[static_cast<size_t>(i)] = 1812433253u * (prev ^ (prev >> 30)) + static_cast<uint32_t>(i);
  }
  // Marks the block as spent, so the first draw regenerates it and raw seed words are not handed
  // out.
  position_ = kN;
}

void NumpyRandomState::regenerate() {
  for (int i = 0; i < kN; ++i) {
    const uint32_t y = (words_[static_cast<size_t>(i)] & kUpper) | (words_[static_cast<size_t>((i + 1) % kN)] & kLower);
    // Renewal is in place and must run upwards: from i = 227 on, i + 397 wraps to words already
    // renewed in this pass.
    uint32_t next = words_[static_cast<size_t>((i + kM) % kN)] ^ (y >> 1);
    if (y & 1u) next ^= kMatrixA;
    words_[static_cast<size_t>(i)] = next;
  }
  position_ = 0;
}

uint32_t NumpyRandomState::next_uint32() {
  if (position_ >= kN) regenerate();
  uint32_t y = words_[static_cast<size_t>(position_++)];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

double NumpyRandomState::next_double() {
  const uint32_t a = next_uint32() >> 5;
  const uint32_t b = next_uint32() >> 6;
  // 27 bits above 26 bits give an integer below 2^53, so the scaled result stays below 1.
  return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) * (1.0 / 9007199254740992.0);
}

double NumpyRandomState::next_gauss() {
  if (has_gauss_) {
    has_gauss_ = false;
    return gauss_;
  }
  double x1 = 0.0, x2 = 0.0, r2 = 0.0;
  do {
    x1 = 2.0 * next_double() - 1.0;
    x2 = 2.0 * next_double() - 1.0;
    r2 = std::fma(x1, x1, x2 * x2);
  } while (r2 >= 1.0 || r2 == 0.0);
  const double f = std::sqrt(-2.0 * std::log(r2) / r2);
  // The value from x2 is returned first; swapping the two would reorder the stream.
  gauss_ = f * x1;
  has_gauss_ = true;
  return f * x2;
}

}  // namespace quillon::core::detail
