// The Gaussian stream of NumPy's legacy RandomState: MT19937 words, uniform
// doubles from two words, and the polar method with one cached value.
#pragma once

#include <array>
#include <cstdint>

namespace quillon::core::detail {

class NumpyRandomState {
 public:
  explicit NumpyRandomState(uint32_t seed = 0);

  uint32_t next_uint32();
  // A uniform double in [0, 1) with 53 random bits.
  double next_double();
  // A standard normal value; every second call returns the cached partner.
  double next_gauss();

 private:
  void regenerate();

  std::array<uint32_t, 624> words_{};
  int position_ = 624;
  bool has_gauss_ = false;
  double gauss_ = 0.0;
};

}  // namespace quillon::core::detail
