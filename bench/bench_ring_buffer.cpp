// Ring throughput: one producer pushing 1,920-sample chunks, one consumer
// popping them, paired with boost's SPSC queue doing the same transfer under
// the same all-or-nothing rule. Each pair times one transfer of each; the
// verdict is the median of the per-pair ratios (target: the ring at least
// as fast as the boost queue).
//
// Both sides run on the same two threads, each held to a core of its own for
// the whole benchmark (the producer on the first core this process may use,
// the consumer on the second), so that a pair compares the queues and not
// where the scheduler happened to put two new threads; a transfer moves
// enough chunks (about 150 MB) to outlast the scheduler's other noise.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "paired_runs.h"
#include "processor/ring_buffer.h"

namespace {

constexpr size_t kChunk = 1920;
constexpr size_t kChunks = 20000;
constexpr int kPairs = 61;

using BoostQueue = boost::lockfree::spsc_queue<float, boost::lockfree::capacity<8192>>;

// The n-th CPU this process may run on, or -1.
int nth_allowed_cpu(int n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed) && n-- == 0) return cpu;
  }
  return -1;
}

bool pin_current_thread(int cpu) {
  if (cpu < 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// A consumer thread that stays, pinned, and runs one consumer loop per
// transfer while the calling (producer) thread pushes.
class PinnedConsumer {
 public:
  explicit PinnedConsumer(int cpu) {
    thread_ = std::thread([this, cpu] {
      pinned_ = pin_current_thread(cpu);
      ready_.store(true, std::memory_order_release);
      for (;;) {
        while (!job_ready_.load(std::memory_order_acquire)) {
          if (stop_.load(std::memory_order_acquire)) return;
        }
        job_ready_.store(false, std::memory_order_relaxed);
        job_();
        job_done_.store(true, std::memory_order_release);
      }
    });
    while (!ready_.load(std::memory_order_acquire)) {
    }
  }
  ~PinnedConsumer() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
  }
  bool pinned() const { return pinned_; }

  // Starts `consume` on the consumer thread, runs `produce` here, waits.
  void transfer(std::function<void()> consume, const std::function<void()>& produce) {
    job_ = std::move(consume);
    job_done_.store(false, std::memory_order_relaxed);
    job_ready_.store(true, std::memory_order_release);
    produce();
    while (!job_done_.load(std::memory_order_acquire)) {
    }
  }

 private:
  std::thread thread_;
  std::function<void()> job_;
  std::atomic<bool> ready_{false}, job_ready_{false}, job_done_{false}, stop_{false};
  bool pinned_ = false;
};

void ring_transfer(PinnedConsumer& consumer, tamboril::RingBuffer& ring, const std::vector<float>& in,
                   std::vector<float>& out) {
  ring.reset();
  consumer.transfer(
      [&] {
        size_t got = 0;
        while (got < kChunks * kChunk) {
          if (ring.used() >= kChunk) got += ring.pop(out.data(), kChunk);
        }
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        for (size_t i = 0; i < kChunks;) {
          if (ring.push(in.data(), kChunk)) ++i;
        }
      });
}

void boost_transfer(PinnedConsumer& consumer, BoostQueue& queue, const std::vector<float>& in,
                    std::vector<float>& out) {
  consumer.transfer(
      [&] {
        size_t got = 0;
        while (got < kChunks * kChunk) {
          if (queue.read_available() >= kChunk) got += queue.pop(out.data(), kChunk);
        }
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        for (size_t i = 0; i < kChunks;) {
          // All or nothing, as the ring does.
          if (queue.write_available() >= kChunk) {
            queue.push(in.data(), kChunk);
            ++i;
          }
        }
      });
}

void BM_RingVsBoostSpsc(benchmark::State& state) {
  cpu_set_t before;
  pthread_getaffinity_np(pthread_self(), sizeof before, &before);
  const int producer_cpu = nth_allowed_cpu(0), consumer_cpu = nth_allowed_cpu(1);
  const bool producer_pinned = pin_current_thread(producer_cpu);
  PinnedConsumer consumer(consumer_cpu);
  if (!producer_pinned || !consumer.pinned()) {
    state.SkipWithError("needs two CPUs to pin the producer and the consumer to");
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    return;
  }
  auto ring = std::make_unique<tamboril::RingBuffer>();
  ring->set_virtual_capacity(tamboril::RingBuffer::kSize);
  auto queue = std::make_unique<BoostQueue>();
  const std::vector<float> in(kChunk, 0.5f);
  std::vector<float> out(kChunk);
  ring_transfer(consumer, *ring, in, out);  // first touch of both, outside the pairs
  boost_transfer(consumer, *queue, in, out);
  tamboril::bench::PairedRuns pairs;
  for (auto _ : state) {
    pairs.run([&] { ring_transfer(consumer, *ring, in, out); }, [&] { boost_transfer(consumer, *queue, in, out); });
  }
  const auto s = pairs.report(state, {"RingBuffer throughput / boost::lockfree::spsc_queue", "ring", "boost", 1.0,
                                      /*as_throughput=*/true});
  state.counters["ring_Msamples_per_s"] = static_cast<double>(kChunks * kChunk) / s.a_median_us;
  state.counters["boost_Msamples_per_s"] = static_cast<double>(kChunks * kChunk) / s.b_median_us;
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}
BENCHMARK(BM_RingVsBoostSpsc)->Iterations(kPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
