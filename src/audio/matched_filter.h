#pragma once
// Deconvolution of a recording by a known test signal: the strongest peak of
// the loop's impulse response gives the delay, and three ratios say whether
// the measurement can be trusted.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/calibration_result.h"

namespace tamboril::calibration {

struct NullAnalysis {
  float null_depth_db = 0.0f;
  float best_lag_samples = 0.0f;
  float best_lag_ms = 0.0f;
  float correlation = 0.0f;
};

class MatchedFilter {
 public:
  explicit MatchedFilter(std::uint64_t fft_order);
  ~MatchedFilter();
  MatchedFilter(MatchedFilter&& other) noexcept;
  MatchedFilter& operator=(MatchedFilter&& other) noexcept;
  MatchedFilter(const MatchedFilter&) = delete;
  MatchedFilter& operator=(const MatchedFilter&) = delete;

  // Stores the spectrum of the first fft_size() samples of `reference`.
  void set_reference_sweep(std::span<const float> reference);

  // The signal level of the energy ratio is taken over the first
  // `level_samples` of `recorded` (all of it by default); the peak search
  // uses the whole recording.
  CalibrationResult process(std::span<const float> recorded, std::span<const float> silence, double sample_rate,
                            float min_sharpness, std::size_t level_samples = SIZE_MAX);

  // Compares b with a over `count` samples: difference level and the lag
  // (within +-min(count/4, max_lag)) of their best cross-correlation.
  static NullAnalysis analyze_null(const float* a, const float* b, std::size_t count, int max_lag, double sample_rate);

  bool has_setup() const { return setup_ != nullptr; }
  bool has_reference() const { return has_reference_; }
  std::uint64_t fft_size() const { return fft_size_; }

 private:
  struct FftSetup;  // the two plans and their aligned work arrays

  // Forward transform of the first fft_size_ samples of `signal`, zero-padded;
  // the result stays in the set-up's spectrum array.
  void forward(std::span<const float> signal);
  void release();

  std::uint64_t fft_order_ = 0;
  std::uint64_t fft_size_ = 0;
  std::uint64_t half_fft_size_ = 0;
  FftSetup* setup_ = nullptr;
  // Packed spectrum: element 0 holds DC (real) and Nyquist (imaginary).
  std::vector<float> ref_real_;
  std::vector<float> ref_imag_;
  std::vector<float> ref_mag_sq_;
  float max_ref_power_ = 0.0f;
  bool has_reference_ = false;
};

}  // namespace tamboril::calibration
