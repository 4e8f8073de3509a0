// Analysis of one calibration recording against the bare FFTW transforms it
// needs (one forward and one inverse real transform of 2^17 points). The
// analysis may cost at most twice the transforms: BM_AnalysisToTransformRatio
// times both in the same run and fails when the ratio is above 2.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <vector>

#include "audio/fftw_planner.h"
#include "audio/matched_filter.h"
#include "audio/sweep_generator.h"

namespace {

using tamboril::calibration::CalibrationResult;
using tamboril::calibration::MatchedFilter;
using tamboril::calibration::SweepGenerator;

constexpr int kFftSize = 1 << 17;
constexpr double kMaxRatio = 2.0;

struct Recording {
  std::vector<float> reference = SweepGenerator::generate_log_sweep();
  std::vector<float> recorded = std::vector<float>(120000, 0.0f);  // signal + 1.5 s tail
  std::vector<float> silence = std::vector<float>(12000, 0.0f);

  Recording() {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    for (std::size_t i = 0; i < reference.size(); ++i) recorded[i + 480] = 0.5f * reference[i];
    for (float& v : recorded) v += noise(rng);
    for (float& v : silence) v = noise(rng);
  }
};

const Recording& recording() {
  static const Recording r;
  return r;
}

// The two transforms of the analysis, planned the same way.
class BareTransforms {
 public:
  BareTransforms() : time_(fftwf_alloc_real(kFftSize)), spectrum_(fftwf_alloc_complex(kFftSize / 2 + 1)) {
    std::lock_guard<std::mutex> lock(tamboril::calibration::fftw_planner_mutex());
    forward_ = fftwf_plan_dft_r2c_1d(kFftSize, time_, spectrum_, tamboril::calibration::kFftwPlanFlags);
    inverse_ = fftwf_plan_dft_c2r_1d(kFftSize, spectrum_, time_, tamboril::calibration::kFftwPlanFlags);
  }
  ~BareTransforms() {
    {
      std::lock_guard<std::mutex> lock(tamboril::calibration::fftw_planner_mutex());
      fftwf_destroy_plan(forward_);
      fftwf_destroy_plan(inverse_);
    }
    fftwf_free(time_);
    fftwf_free(spectrum_);
  }
  // Input for the next run; kept out of the timing.
  void load(const std::vector<float>& x) {
    std::copy(x.begin(), x.end(), time_);
    std::fill(time_ + x.size(), time_ + kFftSize, 0.0f);
  }
  void run() {
    fftwf_execute(forward_);
    fftwf_execute(inverse_);
    benchmark::DoNotOptimize(time_[0]);
  }

 private:
  float* time_;
  fftwf_complex* spectrum_;
  fftwf_plan forward_ = nullptr;
  fftwf_plan inverse_ = nullptr;
};

void BM_CalibrationAnalysis(benchmark::State& state) {
  const Recording& r = recording();
  MatchedFilter filter(17);
  filter.set_reference_sweep(r.reference);
  for (auto _ : state) {
    CalibrationResult result = filter.process(r.recorded, r.silence, 48000.0, 2.0f);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CalibrationAnalysis)->Unit(benchmark::kMicrosecond);

void BM_BareTransforms(benchmark::State& state) {
  BareTransforms transforms;
  for (auto _ : state) {
    state.PauseTiming();
    transforms.load(recording().recorded);
    state.ResumeTiming();
    transforms.run();
  }
}
BENCHMARK(BM_BareTransforms)->Unit(benchmark::kMicrosecond);

// Both, alternating within one run so that they see the same machine state.
void BM_AnalysisToTransformRatio(benchmark::State& state) {
  const Recording& r = recording();
  MatchedFilter filter(17);
  filter.set_reference_sweep(r.reference);
  BareTransforms transforms;
  using Clock = std::chrono::steady_clock;
  Clock::duration analysis{};
  Clock::duration bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    CalibrationResult result = filter.process(r.recorded, r.silence, 48000.0, 2.0f);
    benchmark::DoNotOptimize(result);
    const auto t1 = Clock::now();
    state.PauseTiming();
    transforms.load(r.recorded);
    state.ResumeTiming();
    const auto t2 = Clock::now();
    transforms.run();
    const auto t3 = Clock::now();
    analysis += t1 - t0;
    bare += t3 - t2;
  }
  const double ratio = std::chrono::duration<double>(analysis).count() / std::chrono::duration<double>(bare).count();
  state.counters["analysis_us"] =
      std::chrono::duration<double, std::micro>(analysis).count() / static_cast<double>(state.iterations());
  state.counters["transforms_us"] =
      std::chrono::duration<double, std::micro>(bare).count() / static_cast<double>(state.iterations());
  state.counters["ratio"] = ratio;
  if (ratio > kMaxRatio) state.SkipWithError("the analysis takes more than twice its bare transforms");
}
BENCHMARK(BM_AnalysisToTransformRatio)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
