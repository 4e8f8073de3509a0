// Ring throughput: one producer thread pushing 1,920-sample chunks, one
// consumer thread popping them, side by side with boost's SPSC queue in the
// same run. Items processed = samples carried end to end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "processor/ring_buffer.h"

namespace {

constexpr size_t kChunk = 1920;
constexpr size_t kChunks = 20000;

void BM_RingBuffer(benchmark::State& state) {
  auto ring = std::make_unique<tamboril::RingBuffer>();
  ring->set_virtual_capacity(tamboril::RingBuffer::kSize);
  std::vector<float> in(kChunk, 0.5f);
  for (auto _ : state) {
    ring->reset();
    std::thread consumer([&] {
      std::vector<float> out(kChunk);
      size_t got = 0;
      while (got < kChunks * kChunk) {
        if (ring->used() >= kChunk) {
          got += ring->pop(out.data(), kChunk);
        }
      }
      benchmark::DoNotOptimize(out.data());
    });
    for (size_t i = 0; i < kChunks;) {
      if (ring->push(in.data(), kChunk)) ++i;
    }
    consumer.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunks * kChunk));
}

void BM_BoostSpscQueue(benchmark::State& state) {
  auto queue = std::make_unique<boost::lockfree::spsc_queue<float, boost::lockfree::capacity<8192>>>();
  std::vector<float> in(kChunk, 0.5f);
  for (auto _ : state) {
    std::thread consumer([&] {
      std::vector<float> out(kChunk);
      size_t got = 0;
      while (got < kChunks * kChunk) {
        if (queue->read_available() >= kChunk) {
          got += queue->pop(out.data(), kChunk);
        }
      }
      benchmark::DoNotOptimize(out.data());
    });
    for (size_t i = 0; i < kChunks;) {
      // All or nothing, as the ring does.
      if (queue->write_available() >= kChunk) {
        queue->push(in.data(), kChunk);
        ++i;
      }
    }
    consumer.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunks * kChunk));
}

// Medians of several repetitions, so a burst of other load on the machine
// does not decide the comparison.
BENCHMARK(BM_RingBuffer)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_BoostSpscQueue)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

// Prints the ratio of the two median throughputs after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      double seconds = r.GetAdjustedRealTime();
      if (r.benchmark_name().find("RingBuffer") != std::string::npos) ours_ = seconds;
      if (r.benchmark_name().find("Boost") != std::string::npos) boost_ = seconds;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ours_ > 0 && boost_ > 0) {
      std::printf("throughput ratio RingBuffer / boost::lockfree::spsc_queue = %.2f\n", boost_ / ours_);
    }
  }

 private:
  double ours_ = 0, boost_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
