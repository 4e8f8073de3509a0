// Helpers of the prompt tests: running a command, NumPy references, waiting
// for the prompt worker, and a gate that holds a pass before an encoder runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "style/mlx_engine.h"
#include "style/mlx_engine_impl.h"

namespace tamboril::testing {

// Runs a shell command; its standard output, or "" with ok false on failure.
inline std::string run_command(const std::string& cmd, bool* ok) {
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  if (!pipe) {
    *ok = false;
    return out;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  *ok = pclose(pipe) == 0;
  return out;
}

// numpy.random.RandomState(0).randn(count), printed with full precision.
inline std::vector<double> numpy_randn(int count) {
  const std::string cmd = std::string("PYTHONPATH='") + TAMBORIL_DEPS_DIR_PATH +
                          "' python3 -c 'import numpy as n\n"
                          "for v in n.random.RandomState(0).randn(" +
                          std::to_string(count) + "): print(repr(float(v)))'";
  bool ok = false;
  const std::string out = run_command(cmd, &ok);
  std::vector<double> values;
  if (!ok) return values;
  std::istringstream in(out);
  double v = 0;
  while (in >> v) values.push_back(v);
  return values;
}

// Waits until no prompt worker runs; false after 60 s.
inline bool wait_for_idle_worker(quillon::core::MLXEngine& engine) {
  auto& impl = quillon::core::MLXEngine::Impl::of(engine);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(impl.prompt_mutex_);
      if (!impl.inference_running_.load() && impl.live_workers_ == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Counts the encoder runs of the worker; holds the first `hold` of them
// until released.
class EncodeGate {
 public:
  explicit EncodeGate(int hold = 0) : hold_(hold) {}

  void install(quillon::core::MLXEngine& engine) {
    quillon::core::MLXEngine::Impl::of(engine).before_slot_encode_ = [this](int slot) {
      std::unique_lock<std::mutex> lock(m_);
      slots_.push_back(slot);
      cv_.notify_all();
      if (static_cast<int>(slots_.size()) <= hold_) cv_.wait(lock, [this] { return open_; });
    };
  }
  // Waits until `count` encoder runs have begun; false after 60 s.
  bool wait_arrivals(int count) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return static_cast<int>(slots_.size()) >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(slots_.size());
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> slots_;
  int hold_;
  bool open_ = false;
};

// A new engine with the assets of `root` loaded (their log lines on standard
// error swallowed), the mapper set, and its log emptied.
inline std::unique_ptr<quillon::core::MLXEngine> load_prompt_engine(const std::string& root, const char* sub,
                                                                    bool mapper) {
  auto engine = std::make_unique<quillon::core::MLXEngine>();
  ::testing::internal::CaptureStderr();
  const bool ok = engine->init_assets(root.c_str(), sub);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  engine->set_use_tonalis_mapper(mapper);
  engine->get_logs();
  return engine;
}

}  // namespace tamboril::testing
