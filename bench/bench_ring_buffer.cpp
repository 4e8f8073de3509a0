// Ring throughput: one producer thread pushing 1,920-sample chunks, one
// consumer thread popping them, paired with boost's SPSC queue doing the same
// transfer under the same all-or-nothing rule. Each pair times one transfer
// of each; the verdict is the median of the per-pair ratios (target: the
// ring at least as fast as the boost queue).
#include <benchmark/benchmark.h>

#include <boost/lockfree/spsc_queue.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "paired_runs.h"
#include "processor/ring_buffer.h"

namespace {

constexpr size_t kChunk = 1920;
constexpr size_t kChunks = 5000;
constexpr int kPairs = 61;

using BoostQueue = boost::lockfree::spsc_queue<float, boost::lockfree::capacity<8192>>;

void ring_transfer(tamboril::RingBuffer& ring, const std::vector<float>& in) {
  ring.reset();
  std::thread consumer([&] {
    std::vector<float> out(kChunk);
    size_t got = 0;
    while (got < kChunks * kChunk) {
      if (ring.used() >= kChunk) got += ring.pop(out.data(), kChunk);
    }
    benchmark::DoNotOptimize(out.data());
  });
  for (size_t i = 0; i < kChunks;) {
    if (ring.push(in.data(), kChunk)) ++i;
  }
  consumer.join();
}

void boost_transfer(BoostQueue& queue, const std::vector<float>& in) {
  std::thread consumer([&] {
    std::vector<float> out(kChunk);
    size_t got = 0;
    while (got < kChunks * kChunk) {
      if (queue.read_available() >= kChunk) got += queue.pop(out.data(), kChunk);
    }
    benchmark::DoNotOptimize(out.data());
  });
  for (size_t i = 0; i < kChunks;) {
    // All or nothing, as the ring does.
    if (queue.write_available() >= kChunk) {
      queue.push(in.data(), kChunk);
      ++i;
    }
  }
  consumer.join();
}

void BM_RingVsBoostSpsc(benchmark::State& state) {
  auto ring = std::make_unique<tamboril::RingBuffer>();
  ring->set_virtual_capacity(tamboril::RingBuffer::kSize);
  auto queue = std::make_unique<BoostQueue>();
  const std::vector<float> in(kChunk, 0.5f);
  ring_transfer(*ring, in);  // first touch of both, outside the pairs
  boost_transfer(*queue, in);
  tamboril::bench::PairedRuns pairs;
  for (auto _ : state) {
    pairs.run([&] { ring_transfer(*ring, in); }, [&] { boost_transfer(*queue, in); });
  }
  const auto s = pairs.report(state, {"RingBuffer throughput / boost::lockfree::spsc_queue", "ring", "boost", 1.0,
                                      /*as_throughput=*/true});
  state.counters["ring_Msamples_per_s"] = static_cast<double>(kChunks * kChunk) / s.a_median_us;
  state.counters["boost_Msamples_per_s"] = static_cast<double>(kChunks * kChunk) / s.b_median_us;
}
BENCHMARK(BM_RingVsBoostSpsc)->Iterations(kPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
