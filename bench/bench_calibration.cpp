// Analysis of one calibration recording against the bare FFTW transforms it
// needs (one forward and one inverse real transform of 2^17 points), in
// alternating pairs. Target: the median per-pair ratio at most 2.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include "audio/fftw_planner.h"
#include "audio/matched_filter.h"
#include "audio/sweep_generator.h"
#include "paired_runs.h"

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

// Both in alternating pairs, so that they see the same machine state. The
// bare side copies its input into the transform's buffer, as the analysis
// must.
void BM_AnalysisVsTransforms(benchmark::State& state) {
  const Recording& r = recording();
  MatchedFilter filter(17);
  filter.set_reference_sweep(r.reference);
  BareTransforms transforms;
  auto analysis = [&] {
    CalibrationResult result = filter.process(r.recorded, r.silence, 48000.0, 2.0f);
    benchmark::DoNotOptimize(result);
  };
  auto bare = [&] {
    transforms.load(r.recorded);
    transforms.run();
  };
  for (int i = 0; i < 10; ++i) {
    analysis();
    bare();
  }
  tamboril::bench::PairedRuns pairs;
  for (auto _ : state) pairs.run(analysis, bare);
  pairs.report(state, {"calibration analysis / bare transforms", "analysis", "transforms", kMaxRatio});
}
BENCHMARK(BM_AnalysisVsTransforms)->Iterations(600)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
