// The engine object: defaults, log, streams, moves.
#include "style/mlx_engine.h"

#include <gtest/gtest.h>

#include <mlx/device.h>
#include <mlx/stream.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "style/mlx_engine_impl.h"

namespace {

using quillon::core::MLXEngine;
namespace mx = mlx::core;

// The scheduler state of thread `tid` of this process ('S' while it sleeps in
// the kernel, as a thread blocked on a condition variable does), or 0 once
// the thread is gone.
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(MLXEngine, NewEngineHasDefaults) {
  MLXEngine engine;
  // The piano style, as exported and as a new engine holds it.
  const std::vector<int> piano = {325, 98, 979, 657, 802, 453, 475, 622, 729, 934, 567, 782};
  EXPECT_EQ(std::vector<int>(quillon::core::kDefaultTonalisTokensPiano.begin(),
                             quillon::core::kDefaultTonalisTokensPiano.end()),
            piano);
  EXPECT_EQ(engine.get_tonalis_tokens(), piano);
  EXPECT_EQ(engine.get_text_encoder_status(), 0);
  EXPECT_EQ(engine.get_quantizer_status(), 0);
  for (int slot = -1; slot <= 6; ++slot) {
    EXPECT_EQ(engine.get_prompt_status(slot), 0) << slot;
    EXPECT_EQ(engine.get_cached_text(slot), "") << slot;
  }
  EXPECT_EQ(engine.get_active_prompt_count(), 0);
  EXPECT_EQ(engine.get_rvq_depth(), 12);
  EXPECT_TRUE(engine.get_use_tonalis_mapper());
  EXPECT_FALSE(engine.has_tonalis_codebooks());
  EXPECT_FLOAT_EQ(engine.get_temperature(), 1.0f);
  EXPECT_EQ(engine.get_top_k(), 100);
  EXPECT_FLOAT_EQ(engine.get_cfg_tonalis(), 3.0f);
  EXPECT_FLOAT_EQ(engine.get_cfg_notes(), 5.0f);
  EXPECT_FLOAT_EQ(engine.get_cfg_drums(), 1.0f);
  EXPECT_EQ(engine.get_unmask_width(), 0);
  EXPECT_EQ(engine.get_seed_rotation(), 0);
  EXPECT_FALSE(engine.get_drumless());
  EXPECT_EQ(engine.get_onset_mode(), 0);
  EXPECT_TRUE(engine.get_logs().empty());
  engine.set_use_tonalis_mapper(false);
  EXPECT_FALSE(engine.get_use_tonalis_mapper());
}

TEST(MLXEngine, GetLogsEmptiesTheLog) {
  MLXEngine engine;
  engine.add_log("[MLXEngine] one");
  engine.add_log("[Quillon] two");
  EXPECT_EQ(engine.get_logs(), (std::vector<std::string>{"[MLXEngine] one", "[Quillon] two"}));
  EXPECT_TRUE(engine.get_logs().empty());
}

TEST(MLXEngine, FullLogDropsTheOldestLines) {
  MLXEngine engine;
  const size_t cap = quillon::core::kEngineLogCapacity;
  for (size_t i = 0; i < cap + 5; ++i) engine.add_log("line " + std::to_string(i));
  const auto logs = engine.get_logs();
  ASSERT_EQ(logs.size(), cap);
  EXPECT_EQ(logs.front(), "line 5");
  EXPECT_EQ(logs.back(), "line " + std::to_string(cap + 4));
}

TEST(MLXEngine, ConstructionDoesNotNameAMissingGpu) {
  EXPECT_NO_THROW({
    MLXEngine engine;
    MLXEngine other;
  });
  MLXEngine::Impl impl;
  EXPECT_EQ(impl.gpu_stream_.has_value(), mx::is_available(mx::Device::gpu));
  ASSERT_TRUE(impl.cpu_stream_.has_value());
  EXPECT_EQ(impl.cpu_stream_->device, mx::Device::cpu);
}

// The engine's streams are the defaults only inside the scope; the caller's
// defaults come back afterwards, also when scopes nest and on another thread.
TEST(MLXEngine, OnEngineStreamRestoresTheCallersDefaultStream) {
  MLXEngine::Impl impl;
  auto check = [&impl] {
    const mx::Stream before = mx::default_stream(mx::Device::cpu);
    {
      MLXEngine::Impl::OnEngineStream outer(impl);
      EXPECT_EQ(mx::default_stream(mx::Device::cpu), *impl.cpu_stream_);
      {
        MLXEngine::Impl::OnEngineStream inner(impl);
        EXPECT_EQ(mx::default_stream(mx::Device::cpu), *impl.cpu_stream_);
      }
      EXPECT_EQ(mx::default_stream(mx::Device::cpu), *impl.cpu_stream_);
    }
    EXPECT_EQ(mx::default_stream(mx::Device::cpu), before);
    EXPECT_NE(before, *impl.cpu_stream_);
  };
  check();
  std::thread second(check);
  second.join();
  check();
}

// The engine lock serialises MLX work between threads.
TEST(MLXEngine, OnEngineStreamHoldsTheEngineLock) {
  MLXEngine::Impl impl;
  MLXEngine::Impl::OnEngineStream held(impl);
  bool acquired = true;
  std::thread other([&] {
    acquired = impl.engine_mutex_.try_lock();
    if (acquired) impl.engine_mutex_.unlock();
  });
  other.join();
  EXPECT_FALSE(acquired);
}

TEST(MLXEngine, MovesTransferTheImplementation) {
  MLXEngine a;
  a.add_log("from a");
  MLXEngine b(std::move(a));
  EXPECT_EQ(b.get_logs(), std::vector<std::string>{"from a"});

  MLXEngine c;
  c.add_log("from c");
  b.add_log("old b");
  b = std::move(c);
  EXPECT_EQ(b.get_logs(), std::vector<std::string>{"from c"});

  // Self move-assignment leaves the engine as it was.
  b.add_log("kept");
  MLXEngine& same = b;
  b = std::move(same);
  EXPECT_EQ(b.get_logs(), std::vector<std::string>{"kept"});
  EXPECT_EQ(b.get_rvq_depth(), 12);
}

// Destruction withdraws the pending request and waits for the running worker.
TEST(MLXEngine, StopWorkersWithdrawsTheRequestAndWaitsForTheWorker) {
  MLXEngine::Impl impl;
  {
    std::lock_guard<std::mutex> lock(impl.prompt_mutex_);
    impl.pending_ = true;
    impl.live_workers_ = 1;
  }
  std::atomic<pid_t> stopper_tid{0};
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    stopper_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    impl.stop_workers();
    returned = true;
  });
  // The stopper has withdrawn the request once pending_ reads false.
  for (;;) {
    std::lock_guard<std::mutex> lock(impl.prompt_mutex_);
    if (!impl.pending_) break;
  }
  // Then it either returns (wrongly, with a worker still running) or goes to
  // sleep waiting for the worker; whichever is seen first decides.
  while (!returned.load() && threadState(stopper_tid.load()) != 'S') std::this_thread::yield();
  EXPECT_FALSE(returned.load()) << "stop_workers returned while a worker still ran";
  {
    std::lock_guard<std::mutex> lock(impl.prompt_mutex_);
    impl.live_workers_ = 0;
  }
  impl.workers_done_.notify_all();
  stopper.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
