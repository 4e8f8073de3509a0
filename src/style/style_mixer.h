// Turns the live style into style tokens off the inference thread: an encode
// thread encodes the windows that the live sources hand over, a blend thread
// quantises the live embedding alone and blended with the prompt's style.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "style/live_style_source.h"
#include "style/style_engine_ops.h"

namespace tamboril {

// One live embedding (768 floats; may be null) and its weight in a blend.
struct WeightedEmbedding {
  const float* embedding = nullptr;
  float weight = 0.0f;
};

// Blends the prompt's style direction with the weighted live embeddings and
// quantises the result into `tokens`; false only when the engine fails.
bool blend_style_tokens(StyleEngineOps* engine, const std::vector<int>& prompt_tokens,
                        const std::vector<WeightedEmbedding>& inputs, std::vector<int>& tokens);
bool blend_style_tokens(quillon::core::MLXEngine* engine, const std::vector<int>& prompt_tokens,
                        const std::vector<WeightedEmbedding>& inputs, std::vector<int>& tokens);

class StyleMixer {
 public:
  StyleMixer() = default;
  ~StyleMixer();
  StyleMixer(const StyleMixer&) = delete;
  StyleMixer& operator=(const StyleMixer&) = delete;

  // Starts (or restarts) both threads; does nothing when already running with
  // the same engine and sources. Neither is owned. The engine must outlive the
  // next stop().
  void start(quillon::core::MLXEngine* engine, std::vector<LiveStyleSource*> sources);
  void start(StyleEngineOps* engine, std::vector<LiveStyleSource*> sources);
  // Ends both threads after any pass in progress and joins them.
  void stop();

  // Inference thread: a source has handed over a new window.
  void wake();
  // Inference thread: the prompt tokens (12 codes, -1 masked) and one weight
  // per source. Nothing happens when both are unchanged.
  void set_inputs(const std::vector<int>& prompt_tokens, const std::vector<float>& weights);
  // The last blended tokens, only when they were computed for this prompt.
  bool get_result(const std::vector<int>& prompt_tokens, std::vector<int>& tokens) const;
  // The tokens of the first source's embedding alone.
  bool get_live_input_tokens(std::vector<int>& tokens) const;
  // Incremented (release) whenever a result or the live-input tokens change.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  void encode_thread_body();
  void blend_thread_body();
  void encode_pass(std::vector<float>& window, std::vector<float>& embedding);
  void reblend();

  StyleEngineOps* engine_ = nullptr;
  std::vector<LiveStyleSource*> sources_;
  std::thread encode_thread_;
  std::thread blend_thread_;
  mutable std::mutex mutex_;
  std::condition_variable encode_cv_;
  std::condition_variable blend_cv_;
  bool running_ = false;
  bool windows_queued_ = false;
  bool blend_needed_ = false;
  std::vector<int> prompt_tokens_;
  std::vector<float> weights_;
  std::vector<int> result_prompt_;
  std::vector<float> result_weights_;
  std::vector<int> result_tokens_;
  std::vector<int> live_input_tokens_;
  std::atomic<uint64_t> generation_{0};
  std::vector<uint64_t> blended_versions_;
  uint64_t live_input_tokens_version_ = 0;
  bool blend_error_logged_ = false;

  // The binding to a real engine when started with one.
  std::unique_ptr<MLXEngineStyleOps> bound_engine_;
  // Blend thread buffers: one embedding per source, reused across passes.
  std::vector<std::vector<float>> blend_embeddings_;
};

}  // namespace tamboril
