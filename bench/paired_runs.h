#pragma once
// Paired comparison of two ways of doing the same work ("side A" against
// "side B"). Every pair runs both sides back to back, and the side that goes
// first alternates from pair to pair, so a slow phase of a loaded machine
// falls on both sides alike. The verdict is the median of the per-pair time
// ratios A / B, reported with the spread of those ratios (quartiles and the
// 10th to 90th percentile), not a ratio of two separately measured means.
//
// Used inside a Google Benchmark loop with a fixed iteration count, one
// iteration per pair:
//   PairedRuns pairs;
//   for (auto _ : state) pairs.run(side_a, side_b);
//   pairs.report(state, {...});

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace tamboril::bench {

struct PairedSummary {
  std::size_t pairs = 0;
  double a_median_us = 0, b_median_us = 0;
  double ratio_median = 0;
  double ratio_p25 = 0, ratio_p75 = 0;
  double ratio_p10 = 0, ratio_p90 = 0;
};

// How a comparison is described and judged.
struct PairedReport {
  std::string title;   // what is compared, e.g. "run_step / direct call"
  std::string a_name;  // "run_step"
  std::string b_name;  // "direct call"
  double target = 0;   // the median ratio A / B must not exceed this (0: no target)
  // Print the ratio as B / A (throughput of A relative to B) instead; the
  // target then is a lower bound on that inverted ratio.
  bool as_throughput = false;
};

class PairedRuns {
 public:
  using Clock = std::chrono::steady_clock;

  // One pair: both sides once, the first side alternating between calls.
  template <class A, class B>
  void run(A&& side_a, B&& side_b) {
    double a_us = 0, b_us = 0;
    if (a_first_) {
      a_us = time(side_a);
      b_us = time(side_b);
    } else {
      b_us = time(side_b);
      a_us = time(side_a);
    }
    a_first_ = !a_first_;
    a_us_.push_back(a_us);
    b_us_.push_back(b_us);
  }

  PairedSummary summary() const {
    PairedSummary s;
    s.pairs = a_us_.size();
    if (s.pairs == 0) return s;
    std::vector<double> ratios(s.pairs);
    for (std::size_t i = 0; i < s.pairs; ++i) ratios[i] = b_us_[i] > 0 ? a_us_[i] / b_us_[i] : 0.0;
    s.a_median_us = quantile(a_us_, 0.5);
    s.b_median_us = quantile(b_us_, 0.5);
    s.ratio_median = quantile(ratios, 0.5);
    s.ratio_p25 = quantile(ratios, 0.25);
    s.ratio_p75 = quantile(ratios, 0.75);
    s.ratio_p10 = quantile(ratios, 0.10);
    s.ratio_p90 = quantile(ratios, 0.90);
    return s;
  }

  // Sets the benchmark's counters and prints one line with the verdict.
  PairedSummary report(benchmark::State& state, const PairedReport& r) const {
    const PairedSummary s = summary();
    if (s.pairs == 0) return s;
    const Shown shown = shown_ratios(r, s);
    state.counters["ratio_median"] = shown.median;
    state.counters["ratio_p25"] = shown.q_lo;
    state.counters["ratio_p75"] = shown.q_hi;
    state.counters[r.a_name + "_us"] = s.a_median_us;
    state.counters[r.b_name + "_us"] = s.b_median_us;
    print(r, s);
    return s;
  }

  static void print(const PairedReport& r, const PairedSummary& s) {
    const Shown shown = shown_ratios(r, s);
    const double med = shown.median, q_lo = shown.q_lo, q_hi = shown.q_hi, d_lo = shown.d_lo, d_hi = shown.d_hi;
    std::string verdict;
    if (r.target > 0) {
      const bool met = r.as_throughput ? med >= r.target : med <= r.target;
      char buf[96];
      std::snprintf(buf, sizeof buf, "; target %s %.2f: %s", r.as_throughput ? ">=" : "<=", r.target,
                    met ? "met" : "MISSED");
      verdict = buf;
    }
    std::printf(
        "%s: median %.3f over %zu pairs (quartiles %.3f..%.3f, 10-90%% %.3f..%.3f); "
        "medians %s %.1f us, %s %.1f us%s\n",
        r.title.c_str(), med, s.pairs, q_lo, q_hi, d_lo, d_hi, r.a_name.c_str(), s.a_median_us, r.b_name.c_str(),
        s.b_median_us, verdict.c_str());
    std::fflush(stdout);
  }

 private:
  // The ratios as reported: A / B, or B / A for a throughput comparison
  // (inverting a ratio swaps the ends of each interval).
  struct Shown {
    double median, q_lo, q_hi, d_lo, d_hi;
  };
  static Shown shown_ratios(const PairedReport& r, const PairedSummary& s) {
    auto inv = [](double x) { return x > 0 ? 1.0 / x : 0.0; };
    if (!r.as_throughput) return {s.ratio_median, s.ratio_p25, s.ratio_p75, s.ratio_p10, s.ratio_p90};
    return {inv(s.ratio_median), inv(s.ratio_p75), inv(s.ratio_p25), inv(s.ratio_p90), inv(s.ratio_p10)};
  }

  template <class F>
  static double time(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }

  // Linear interpolation between order statistics.
  static double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
  }

  bool a_first_ = true;
  std::vector<double> a_us_, b_us_;
};

}  // namespace tamboril::bench
