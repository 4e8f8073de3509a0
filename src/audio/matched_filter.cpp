/*
 * Finds the delay of an audio loop by dividing the spectrum of a recording by that of the known
 * test signal and locating the strongest peak of the resulting impulse response.
 * set_reference_sweep() must come before process(), which otherwise returns an error result. Both
 * go through forward() and share one pair of work arrays, so calls on one object must not overlap.
 * The quality ratios decide success, but a rejected measurement still carries its lag.
 * analyze_null() works apart from this state, comparing two signals directly in the time domain.
 */
#include "audio/matched_filter.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "audio/fftw_planner.h"

namespace tamboril::calibration {

struct MatchedFilter::FftSetup {
  float* time = nullptr;              // fft_size floats
  fftwf_complex* spectrum = nullptr;  // fft_size / 2 + 1 bins
  fftwf_plan forward = nullptr;       // time -> spectrum
  fftwf_plan inverse = nullptr;       // spectrum -> time (unnormalised)
};

namespace {

// Limits are inclusive: a ratio of exactly 15.0 passes.
constexpr float kPeakRatioMin = 15.0f;
constexpr float kEnergyRatioMin = 10.0f;
// Samples on each side of the peak left out of the noise floor, so that the peak's own skirts do
// not raise it.
constexpr std::uint64_t kFloorExclusion = 100;
constexpr std::uint64_t kSharpnessNeighbours = 5;

// Sum of squares in double precision, over four interleaved partial sums so
// that the additions do not wait on each other.
double sum_of_squares(const float* x, std::size_t n) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) s[k] += static_cast<double>(x[i + k]) * static_cast<double>(x[i + k]);
  }
  // The last n % 4 samples go to the first partial sum: for n = 10, x[8] and x[9].
  for (; i < n; ++i) s[0] += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

double rms(std::span<const float> x) {
  if (x.empty()) return 0.0;
  return std::sqrt(sum_of_squares(x.data(), x.size()) / static_cast<double>(x.size()));
}

// `format` must hold two floating-point conversions, the value first and the limit second; text
// beyond 159 characters is cut.
std::string format_reason(const char* format, float value, float limit) {
  char text[160];
  std::snprintf(text, sizeof text, format, static_cast<double>(value), static_cast<double>(limit));
  return text;
}

}  // namespace

// An order outside 1 to 30 gives size 0 and no set-up, which has_setup() reports. The upper bound
// keeps the size within the int that FFTW's planner takes. Order 10 gives 1024 samples and 512
// packed bins.
MatchedFilter::MatchedFilter(std::uint64_t fft_order)
    : fft_order_(fft_order),
      fft_size_(fft_order >= 1 && fft_order <= 30 ? (std::uint64_t{1} << fft_order) : 0),
      half_fft_size_(fft_size_ / 2),
      ref_real_(half_fft_size_, 0.0f),
      ref_imag_(half_fft_size_, 0.0f),
      ref_mag_sq_(half_fft_size_, 0.0f) {
  if (fft_size_ == 0) return;
  auto* setup = new FftSetup;
  setup->time = fftwf_alloc_real(fft_size_);
  setup->spectrum = fftwf_alloc_complex(half_fft_size_ + 1);
  if (setup->time != nullptr && setup->spectrum != nullptr) {
    // FFTW's planner is not thread-safe, unlike the execution of a finished plan, so making and
    // destroying plans share one process-wide lock.
    std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    const int n = static_cast<int>(fft_size_);
    setup->forward = fftwf_plan_dft_r2c_1d(n, setup->time, setup->spectrum, kFftwPlanFlags);
    setup->inverse = fftwf_plan_dft_c2r_1d(n, setup->spectrum, setup->time, kFftwPlanFlags);
  }
  // Stored before the check below, so that release() can free a set-up whose allocation or
  // planning failed halfway.
  setup_ = setup;
  if (setup->forward == nullptr || setup->inverse == nullptr) release();
}

MatchedFilter::~MatchedFilter() { release(); }

// Taking the set-up pointer leaves null behind, so the plans and arrays are freed once; the source
// then has neither set-up nor reference.
MatchedFilter::MatchedFilter(MatchedFilter&& other) noexcept
    : fft_order_(other.fft_order_),
      fft_size_(other.fft_size_),
      half_fft_size_(other.half_fft_size_),
      setup_(std::exchange(other.setup_, nullptr)),
      ref_real_(std::move(other.ref_real_)),
      ref_imag_(std::move(other.ref_imag_)),
      ref_mag_sq_(std::move(other.ref_mag_sq_)),
      max_ref_power_(other.max_ref_power_),
      has_reference_(std::exchange(other.has_reference_, false)) {}

MatchedFilter& MatchedFilter::operator=(MatchedFilter&& other) noexcept {
  // Without this test a self-move would free the set-up it is about to keep.
  if (this == &other) return *this;
  release();
  fft_order_ = other.fft_order_;
  fft_size_ = other.fft_size_;
  half_fft_size_ = other.half_fft_size_;
  setup_ = std::exchange(other.setup_, nullptr);
  ref_real_ = std::move(other.ref_real_);
  ref_imag_ = std::move(other.ref_imag_);
  ref_mag_sq_ = std::move(other.ref_mag_sq_);
  max_ref_power_ = other.max_ref_power_;
  has_reference_ = std::exchange(other.has_reference_, false);
  return *this;
}

// May be called repeatedly and on a partly built set-up, hence the null tests on the plans.
void MatchedFilter::release() {
  if (setup_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    if (setup_->forward != nullptr) fftwf_destroy_plan(setup_->forward);
    if (setup_->inverse != nullptr) fftwf_destroy_plan(setup_->inverse);
  }
  fftwf_free(setup_->time);
  fftwf_free(setup_->spectrum);
  delete setup_;
  setup_ = nullptr;
}

// Needs a set-up; both callers test for it. The zero fill also clears what the previous inverse
// transform left in the array.
void MatchedFilter::forward(std::span<const float> signal) {
  const std::size_t n = std::min<std::size_t>(fft_size_, signal.size());
  std::copy_n(signal.data(), n, setup_->time);
  std::fill(setup_->time + n, setup_->time + fft_size_, 0.0f);
  fftwf_execute(setup_->forward);
}

void MatchedFilter::set_reference_sweep(std::span<const float> reference) {
  if (setup_ == nullptr) return;
  forward(reference);
  const fftwf_complex* s = setup_->spectrum;
  // The DC and Nyquist bins of a real signal have no imaginary part, so both fit in element 0. Its
  // stored power is that of DC alone; process() squares the Nyquist value itself.
  ref_real_[0] = s[0][0];
  ref_imag_[0] = s[half_fft_size_][0];
  ref_mag_sq_[0] = ref_real_[0] * ref_real_[0];
  float max_power = std::max(ref_mag_sq_[0], ref_imag_[0] * ref_imag_[0]);
  for (std::uint64_t k = 1; k < half_fft_size_; ++k) {
    ref_real_[k] = s[k][0];
    ref_imag_[k] = s[k][1];
    ref_mag_sq_[k] = ref_real_[k] * ref_real_[k] + ref_imag_[k] * ref_imag_[k];
    max_power = std::max(max_power, ref_mag_sq_[k]);
  }
  max_ref_power_ = max_power;
  has_reference_ = true;
}

CalibrationResult MatchedFilter::process(std::span<const float> recorded, std::span<const float> silence,
                                         double sample_rate, float min_sharpness, std::size_t level_samples) {
  CalibrationResult result;
  result.sample_rate = sample_rate;
  if (!has_reference_ || setup_ == nullptr) {
    result.error_message = "No reference sweep set";
    return result;
  }
  if (recorded.empty()) {
    result.error_message = "Recorded signal is empty";
    return result;
  }

  // Without a silence recording the noise is taken as 1e-4, so a signal level of 0.01 gives an
  // energy ratio of 100.
  const double noise_level = silence.empty() ? 1e-4 : rms(silence);
  const double signal_level = rms(recorded.first(std::min(level_samples, recorded.size())));

  // Y, then H = Y X* / (|X|^2 + lambda) in place.
  forward(recorded);
  // The regularisation term is 1/10000 of the strongest reference bin's power. With a maximum of
  // 100 it is 0.01, so a bin where the reference has almost no power is damped instead of
  // amplifying noise. The 1e-6 floor keeps the divisor positive for a silent reference.
  const float lambda = std::max(max_ref_power_, 1e-6f) * 1e-4f;
  fftwf_complex* y = setup_->spectrum;
  y[0][0] = y[0][0] * ref_real_[0] / (ref_mag_sq_[0] + lambda);
  y[0][1] = 0.0f;
  const float nyquist = ref_imag_[0];
  y[half_fft_size_][0] = y[half_fft_size_][0] * nyquist / (nyquist * nyquist + lambda);
  y[half_fft_size_][1] = 0.0f;
  for (std::uint64_t k = 1; k < half_fft_size_; ++k) {
    const float yr = y[k][0];
    const float yi = y[k][1];
    const float xr = ref_real_[k];
    const float xi = ref_imag_[k];
    const float inv = 1.0f / (ref_mag_sq_[k] + lambda);
    y[k][0] = (yr * xr + yi * xi) * inv;
    y[k][1] = (yi * xr - yr * xi) * inv;
  }

  // The search covers 1.5 seconds, 72000 samples at 48 kHz, or the whole transform if that is
  // shorter. A rate that is not positive gives an empty window.
  const double window_d = sample_rate * 1.5;
  const std::uint64_t window =
      window_d > 0.0 ? std::min<std::uint64_t>(fft_size_, static_cast<std::uint64_t>(window_d)) : 0;

  // h = inverse transform / N; e = |h|, needed up to the last neighbour of a
  // peak inside the window.
  fftwf_execute(setup_->inverse);
  float* e = setup_->time;
  const float scale = 1.0f / static_cast<float>(fft_size_);
  // Past this index the array still holds unscaled, signed values. The extra one matters for an
  // empty window: p stays 0 and its neighbours reach index 5.
  const std::uint64_t used = std::min<std::uint64_t>(fft_size_, window + kSharpnessNeighbours + 1);
  for (std::uint64_t j = 0; j < used; ++j) e[j] = std::fabs(e[j] * scale);

  CalibrationQuality& q = result.quality;
  q.energy_ratio = static_cast<float>(signal_level / std::max(noise_level, 1e-6));

  // The strict comparison keeps the earliest of equal peaks; an all-zero response leaves p and
  // peak at 0.
  std::uint64_t p = 0;
  float peak = 0.0f;
  for (std::uint64_t j = 0; j < window; ++j) {
    if (e[j] > peak) {
      peak = e[j];
      p = j;
    }
  }
  double lag = static_cast<double>(p);
  // A parabola through the peak and its neighbours refines the lag to a fraction of a sample. For
  // 0.5, 1.0, 0.7, d is -0.8 and the shift is -0.2 / -1.6 = +0.125, towards the larger neighbour.
  // Nearly flat tops get no shift.
  if (p > 0 && p + 1 < fft_size_) {
    const double a = e[p - 1];
    const double b = e[p];
    const double c = e[p + 1];
    const double d = a - 2.0 * b + c;
    if (std::fabs(2.0 * d) > 1e-9) lag += std::clamp((a - c) / (2.0 * d), -0.5, 0.5);
  }

  // Everything in the window farther than kFloorExclusion from the peak.
  const std::uint64_t below_end = p > kFloorExclusion ? std::min(window, p - kFloorExclusion) : 0;
  const std::uint64_t above_begin = std::min(window, p + kFloorExclusion + 1);
  // With p = 500 and a window of 72000, this sums samples 0 to 399 and 601 to 71999, 71799 in all.
  const double floor_sum = sum_of_squares(e, below_end) + sum_of_squares(e + above_begin, window - above_begin);
  const std::uint64_t floor_count = below_end + (window - above_begin);
  const double floor = floor_count > 0 ? std::sqrt(floor_sum / static_cast<double>(floor_count)) : 1e-6;
  q.peak_ratio = static_cast<float>(peak / std::max(floor, 1e-6));

  double neighbour_sum = 0.0;
  std::uint64_t neighbour_count = 0;
  for (std::uint64_t d = 1; d <= kSharpnessNeighbours; ++d) {
    // Neighbours beyond either end of the array are left out of the mean, so a peak at 0 is
    // compared with the five after it.
    if (p >= d) {
      neighbour_sum += e[p - d];
      ++neighbour_count;
    }
    if (p + d < fft_size_) {
      neighbour_sum += e[p + d];
      ++neighbour_count;
    }
  }
  const double neighbour_mean = neighbour_count > 0 ? neighbour_sum / static_cast<double>(neighbour_count) : 1e-6;
  q.peak_sharpness = static_cast<float>(peak / std::max(neighbour_mean, 1e-6));

  q.is_valid = q.peak_ratio >= kPeakRatioMin && q.energy_ratio >= kEnergyRatioMin && q.peak_sharpness >= min_sharpness;
  // One reason is given, the first that applies: a recording that is too quiet is reported as such
  // even when the other ratios fail as well.
  if (q.energy_ratio < kEnergyRatioMin) {
    q.failure_reason =
        format_reason("Microphone input too quiet. Turn up volume or move headphones closer (Energy ratio %.1f < %.1f)",
                      q.energy_ratio, kEnergyRatioMin);
  } else if (q.peak_ratio < kPeakRatioMin) {
    q.failure_reason = format_reason(
        "High background noise or weak response. Try a quieter room or move headphones closer "
        "(Peak/Noise ratio %.1f < %.1f)",
        q.peak_ratio, kPeakRatioMin);
  } else if (q.peak_sharpness < min_sharpness) {
    q.failure_reason = format_reason(
        "Impulse response peak not sharp enough. Hold wired headphones still near the mic (Sharpness %.1f < %.1f)",
        q.peak_sharpness, min_sharpness);
  }

  result.success = q.is_valid;
  result.hardware_rtl_samples = lag;
  result.hardware_rtl_ms = lag / sample_rate * 1000.0;
  // This divisor does not follow sample_rate: a lag of 4800 is 2.5 frames at any rate, but 100 ms
  // only at 48 kHz.
  result.hardware_rtl_frames = lag / 1920.0;
  if (!q.is_valid) result.error_message = q.failure_reason;
  return result;
}

NullAnalysis MatchedFilter::analyze_null(const float* a, const float* b, std::size_t count, int max_lag,
                                         double sample_rate) {
  if (a == nullptr || b == nullptr || count == 0) return {-120.0f, 0.0f, 0.0f, 0.0f};
  double diff = 0.0;
  double ea = 0.0;
  double eb = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    diff += d * d;
    ea += static_cast<double>(a[i]) * a[i];
    eb += static_cast<double>(b[i]) * b[i];
  }
  NullAnalysis out;
  // Mean squared difference in dB, floored at -120: a mean of 1e-6 gives -60 dB.
  out.null_depth_db = static_cast<float>(10.0 * std::log10(std::max(diff / static_cast<double>(count), 1e-12)));
  // Limiting the lag to a quarter of the length keeps at least three quarters of the samples
  // overlapping. Fewer than 4 samples, a max_lag below 1 or a near-silent input return the level
  // alone.
  const long long k_max = std::min<long long>(static_cast<long long>(count / 4), max_lag);
  if (k_max < 1 || ea < 1e-12 || eb < 1e-12) return out;

  const long long n = static_cast<long long>(count);
  long long best_lag = -k_max;
  double best = 0.0;
  bool first = true;
  for (long long l = -k_max; l <= k_max; ++l) {
    double s = 0.0;
    // A positive lag means that b comes later than a. Each lag sums only the overlapping samples.
    if (l >= 0) {
      for (long long k = 0; k + l < n; ++k) s += static_cast<double>(a[k]) * b[k + l];
    } else {
      for (long long k = 0; k - l < n; ++k) s += static_cast<double>(a[k - l]) * b[k];
    }
    // `first` lets a negative sum become the best when no lag correlates positively; on a tie the
    // lower lag stays.
    if (first || s > best) {
      best = s;
      best_lag = l;
      first = false;
    }
  }
  out.best_lag_samples = static_cast<float>(best_lag);
  out.best_lag_ms = static_cast<float>(static_cast<double>(best_lag) / sample_rate * 1000.0);
  // Normalised by the full energies, not those of the overlap, so even a perfect shifted copy can
  // score a little below 1.
  const double root = std::sqrt(ea * eb);
  out.correlation = root > 1e-12 ? static_cast<float>(best / root) : 0.0f;
  return out;
}

}  // namespace tamboril::calibration
