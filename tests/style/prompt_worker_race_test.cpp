// The prompt-request protocol without any model: every pass ends at once for
// lack of models, so requests race the worker's start and exit.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "style/mlx_engine.h"
#include "style/mlx_engine_impl.h"
#include "style/prompt_test_support.h"

namespace {

using quillon::core::MLXEngine;
using tamboril::testing::wait_for_idle_worker;

TEST(PromptWorkerProtocol, MissingModelsFailTheRequest) {
  MLXEngine engine;
  std::atomic<int> reported{-1};
  engine.set_prompt_completion_callback([&](int status) { reported = status; });
  engine.set_text_prompt("warm piano");
  ASSERT_TRUE(wait_for_idle_worker(engine));
  EXPECT_EQ(engine.get_text_encoder_status(), 3);
  EXPECT_EQ(engine.get_quantizer_status(), 3);
  EXPECT_EQ(reported.load(), 3);
  EXPECT_EQ(
      engine.get_logs(),
      (std::vector<std::string>{"[Quillon] start_inference_thread_if_needed called.",
                                "[Quillon] Starting new inference thread.", "[Quillon] fetch_tonalis_tokens started.",
                                "[Quillon] fetch_tonalis_tokens failed: no inputs or interpreters missing."}));
  EXPECT_EQ(engine.get_tonalis_tokens(), std::vector<int>(quillon::core::kDefaultTonalisTokensPiano.begin(),
                                                          quillon::core::kDefaultTonalisTokensPiano.end()));
}

TEST(PromptWorkerProtocol, RequestsThatStartNoWorker) {
  MLXEngine engine;
  engine.set_text_prompts({}, {1.0f});  // an empty list is ignored
  const float samples[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  engine.set_audio_prompt_samples(6, "x", samples, 4);  // no such slot
  engine.set_audio_prompt_samples(-1, "x", samples, 4);
  engine.set_audio_prompt_samples(1, "x", samples, 0);  // clears slot 1
  engine.set_audio_prompt_samples(1, "x", nullptr, 4);
  EXPECT_TRUE(engine.get_logs().empty());
  EXPECT_FALSE(engine.get_audio_embedding(1, nullptr));
  EXPECT_EQ(engine.get_cached_text(1), "");

  // A clip is a request; clearing it again raises the slot's change count.
  auto& impl = MLXEngine::Impl::of(engine);
  engine.set_audio_prompt_samples(3, "my clip", samples, 4);
  EXPECT_EQ(engine.get_cached_text(3), "my clip");
  ASSERT_TRUE(wait_for_idle_worker(engine));
  engine.set_audio_prompt_samples(3, "", nullptr, 0);
  EXPECT_EQ(engine.get_cached_text(3), "");
  std::lock_guard<std::mutex> lock(impl.prompt_mutex_);
  EXPECT_EQ(impl.slot_change_count_[3], 2u);
  EXPECT_FALSE(impl.slot_has_audio_[3]);
  EXPECT_TRUE(impl.slot_samples_[3].empty());
}

TEST(PromptWorkerProtocol, MaskingKeepsItsStatusesWhenAWorkerStartsLate) {
  MLXEngine engine;
  auto& impl = MLXEngine::Impl::of(engine);
  std::atomic<int> reported{-1};
  engine.set_prompt_completion_callback([&](int status) { reported = status; });
  // A request stored, then masked before its requester got to start the worker.
  {
    std::lock_guard<std::mutex> lock(impl.prompt_mutex_);
    impl.pending_ = true;
    impl.prompt_texts_ = {"warm"};
  }
  engine.set_tonalis_tokens_masked();
  impl.start_inference_thread_if_needed();
  ASSERT_TRUE(wait_for_idle_worker(engine));
  EXPECT_EQ(engine.get_text_encoder_status(), 2);
  EXPECT_EQ(engine.get_quantizer_status(), 2);
  EXPECT_EQ(reported.load(), 2);
  EXPECT_EQ(engine.get_tonalis_tokens(), std::vector<int>(12, -1));
}

// After a request returns, it is either taken or a worker is running that
// will take it: requests racing the worker's exit are never left behind.
TEST(PromptWorkerProtocol, NoRequestIsLeftWithoutAWorker) {
  MLXEngine engine;
  auto& impl = MLXEngine::Impl::of(engine);
  std::atomic<int> completions{0};
  engine.set_prompt_completion_callback([&](int) { ++completions; });
  std::atomic<bool> stop{false};
  std::thread masker([&] {
    while (!stop.load()) {
      engine.set_tonalis_tokens_masked();
      std::this_thread::yield();
    }
  });
  std::mt19937 gen(5);
  for (int i = 0; i < 3000; ++i) {
    engine.set_text_prompt("request " + std::to_string(i));
    {
      std::lock_guard<std::mutex> lock(impl.prompt_mutex_);
      ASSERT_TRUE(!impl.pending_ || impl.inference_running_.load()) << i;
    }
    for (int spin = static_cast<int>(gen() % 200); spin > 0; --spin) std::this_thread::yield();
  }
  stop = true;
  masker.join();
  ASSERT_TRUE(wait_for_idle_worker(engine));
  std::lock_guard<std::mutex> lock(impl.prompt_mutex_);
  EXPECT_FALSE(impl.pending_);
  EXPECT_EQ(impl.live_workers_, 0);
  EXPECT_GT(completions.load(), 0);
}

// Engines destroyed while their workers run: every destruction waits for its
// worker, and nothing runs on a destroyed engine.
TEST(PromptWorkerProtocol, DestructionWaitsForTheWorker) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> completions{0};
    {
      MLXEngine engine;
      engine.set_prompt_completion_callback([&](int) { ++completions; });
      for (int i = 0; i <= round % 4; ++i) engine.set_text_prompt("x");
    }
    // The callback of every started worker has run before the destructor returned.
    EXPECT_GE(completions.load(), 1) << round;
  }
}

}  // namespace
