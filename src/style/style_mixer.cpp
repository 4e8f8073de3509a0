/*
 * Mixes a prompt's style tokens with embeddings of live audio sources on two background threads.
 * The encode thread takes queued windows, stores each new embedding in its source and then flags
 * the blend thread, which quantises the first source alone and the weighted mix of prompt and
 * sources. Inputs, flags and results are shared under one mutex, and a generation counter is
 * raised after each published result. The engine and source list are replaced only while both
 * threads are joined, so the passes read them without the lock.
 */
#include "style/style_mixer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace tamboril {

namespace {

constexpr size_t kEmbeddingSize = LiveStyleSource::kEmbeddingSize;

// Euclidean length: squares summed in double, root taken in float.
float l2_norm(const float* v, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  return std::sqrt(static_cast<float>(sum));
}

// One line in one write, so lines of the two threads never interleave.
void write_line(std::FILE* stream, const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

// The prompt receives whatever weight the inputs leave over: inputs of 0.3 and 0.5 leave it 0.2.
// At a sum of 1 or more it drops out, and the final scaling to unit length makes up for a sum
// above 1. Null embeddings and weights that are not positive are ignored.
bool blend_style_tokens(StyleEngineOps* engine, const std::vector<int>& prompt_tokens,
                        const std::vector<WeightedEmbedding>& inputs, std::vector<int>& tokens) {
  float s = 0.0f;
  for (const WeightedEmbedding& in : inputs) {
    if (in.embedding != nullptr && in.weight > 0.0f) s += in.weight;
  }
  // Tested before the engine pointer, so a call without live input succeeds even with no engine.
  if (inputs.empty() || !(s > 0.0f)) {
    tokens = prompt_tokens;
    return true;
  }
  if (engine == nullptr) return false;

  std::array<float, kEmbeddingSize> acc{};
  const bool prompt_has_code = std::any_of(prompt_tokens.begin(), prompt_tokens.end(), [](int t) { return t >= 0; });
  const float rest = 1.0f - s;
  if (prompt_has_code && rest > 0.0f) {
    std::array<float, kEmbeddingSize> d{};
    if (!engine->dequantize_tonalis_tokens(prompt_tokens.data(), prompt_tokens.size(), d.data())) {
      return false;
    }
    const float dn = l2_norm(d.data(), d.size());
    if (dn > 0.0f) {
      // A sum of codebook vectors need not have unit length. Dividing by dn gives the prompt's
      // share a length of exactly rest, comparable with the weighted inputs.
      for (size_t k = 0; k < kEmbeddingSize; ++k) acc[k] += d[k] * rest / dn;
    }
  }
  for (const WeightedEmbedding& in : inputs) {
    if (in.embedding == nullptr || !(in.weight > 0.0f)) continue;
    for (size_t k = 0; k < kEmbeddingSize; ++k) acc[k] += in.weight * in.embedding[k];
  }
  const float n = l2_norm(acc.data(), acc.size());
  // Opposed contributions can cancel out; dividing by such a tiny length would only amplify
  // rounding noise, so the prompt is kept.
  if (n < 1e-6f) {
    tokens = prompt_tokens;
    return true;
  }
  for (float& v : acc) v /= n;
  return engine->quantize_tonalis_embedding(acc.data(), tokens);
}

bool blend_style_tokens(quillon::core::MLXEngine* engine, const std::vector<int>& prompt_tokens,
                        const std::vector<WeightedEmbedding>& inputs, std::vector<int>& tokens) {
  if (engine == nullptr) {
    // The cast selects the interface overload; a bare nullptr would be ambiguous between the two.
    return blend_style_tokens(static_cast<StyleEngineOps*>(nullptr), prompt_tokens, inputs, tokens);
  }
  MLXEngineStyleOps ops(*engine);
  return blend_style_tokens(&ops, prompt_tokens, inputs, tokens);
}

// Destroying a std::thread that is still joinable would terminate the process.
StyleMixer::~StyleMixer() { stop(); }

void StyleMixer::start(quillon::core::MLXEngine* engine, std::vector<LiveStyleSource*> sources) {
  if (engine == nullptr) {
    start(static_cast<StyleEngineOps*>(nullptr), std::move(sources));
    return;
  }
  // The binding is replaced only with both threads joined.
  if (!bound_engine_ || bound_engine_->engine() != engine) {
    stop();
    bound_engine_ = std::make_unique<MLXEngineStyleOps>(*engine);
  }
  // For an unchanged engine the binding keeps its address, which lets the other overload recognise
  // a repeated start and leave the threads running.
  start(static_cast<StyleEngineOps*>(bound_engine_.get()), std::move(sources));
}

void StyleMixer::start(StyleEngineOps* engine, std::vector<LiveStyleSource*> sources) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ && engine == engine_ && sources == sources_) return;
  }
  // Called without the mutex, because both threads need it to leave their wait before they can be
  // joined.
  stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_ = engine;
    sources_ = std::move(sources);
    running_ = true;
    // Both flags start raised, so each thread makes one pass without waiting for a notification.
    windows_queued_ = true;
    blend_needed_ = true;
  }
  // These belong to the blend thread and need no lock here, as it is not running yet. Version 0
  // stands for nothing blended so far.
  blended_versions_.assign(sources_.size(), 0);
  live_input_tokens_version_ = 0;
  blend_embeddings_.assign(sources_.size(), std::vector<float>());
  for (std::vector<float>& e : blend_embeddings_) e.reserve(kEmbeddingSize);

  try {
    encode_thread_ = std::thread(&StyleMixer::encode_thread_body, this);
    blend_thread_ = std::thread(&StyleMixer::blend_thread_body, this);
  } catch (const std::system_error& e) {
    stop();  // never leave one thread running alone
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

void StyleMixer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changed under the mutex so that a thread between testing its condition and going to sleep
    // cannot miss the notification.
    running_ = false;
  }
  encode_cv_.notify_one();
  blend_cv_.notify_one();
  if (encode_thread_.joinable()) encode_thread_.join();
  if (blend_thread_.joinable()) blend_thread_.join();
}

void StyleMixer::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A flag, not a count: several calls before the next pass lead to a single pass.
    windows_queued_ = true;
  }
  encode_cv_.notify_one();
}

void StyleMixer::set_inputs(const std::vector<int>& prompt_tokens, const std::vector<float>& weights) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (prompt_tokens == prompt_tokens_ && weights == weights_) return;
    prompt_tokens_ = prompt_tokens;
    weights_ = weights;
    blend_needed_ = true;
  }
  blend_cv_.notify_one();
}

bool StyleMixer::get_result(const std::vector<int>& prompt_tokens, std::vector<int>& tokens) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the prompt is compared. After a weight change the previous mix is served until a new one
  // is stored.
  if (result_tokens_.empty() || result_prompt_ != prompt_tokens) return false;
  tokens = result_tokens_;
  return true;
}

bool StyleMixer::get_live_input_tokens(std::vector<int>& tokens) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_input_tokens_.empty()) return false;
  tokens = live_input_tokens_;
  return true;
}

void StyleMixer::encode_thread_body() {
  // Reused across passes: the window buffer is exchanged with the sources'.
  std::vector<float> window;
  std::vector<float> embedding(kEmbeddingSize, 0.0f);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      encode_cv_.wait(lock, [this] { return !running_ || windows_queued_; });
      if (!running_) return;
      // Cleared before the pass, so a wake() that arrives during it causes another pass.
      windows_queued_ = false;
    }
    try {
      // An exception leaving the thread function would terminate the process, so a failed pass is
      // logged and the loop goes on.
      encode_pass(window, embedding);
    } catch (const std::exception& e) {
      write_line(stderr, std::string("[tamboril] Live style: encode pass failed: ") + e.what());
    } catch (...) {
      write_line(stderr, "[tamboril] Live style: encode pass failed.");
    }
  }
}

void StyleMixer::encode_pass(std::vector<float>& window, std::vector<float>& embedding) {
  if (engine_ == nullptr || sources_.empty()) return;
  bool encoded = false;
  for (LiveStyleSource* source : sources_) {
    if (!source->take_window(window)) continue;
    const auto started = std::chrono::steady_clock::now();
    if (!engine_->encode_audio_embedding(window.data(), LiveStyleSource::kWindowSamples, embedding.data())) {
      write_line(stderr, "[tamboril] Live style (" + source->name() + "): Tonalis failed to encode the window.");
      continue;
    }
    source->set_embedding(embedding.data());
    const float ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - started).count();
    write_line(stdout, "[tamboril] Live style (" + source->name() + "): new embedding (encode took " +
                           std::to_string(static_cast<long long>(ms)) + " ms).");
    encoded = true;
  }
  // Flagged once after all sources, so one blend can take in several new embeddings.
  if (encoded) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      blend_needed_ = true;
    }
    blend_cv_.notify_one();
  }
}

void StyleMixer::blend_thread_body() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      blend_cv_.wait(lock, [this] { return !running_ || blend_needed_; });
      if (!running_) return;
      blend_needed_ = false;
    }
    try {
      reblend();
    } catch (const std::exception& e) {
      write_line(stderr, std::string("[tamboril] Live style: blend pass failed: ") + e.what());
    } catch (...) {
      write_line(stderr, "[tamboril] Live style: blend pass failed.");
    }
  }
}

void StyleMixer::reblend() {
  if (engine_ == nullptr) return;

  // The first source's embedding alone.
  if (!sources_.empty()) {
    LiveStyleSource* first = sources_.front();
    // Read before the embedding: one replaced in between is recorded under the older version and
    // quantised again later, not missed.
    const uint64_t v = first->version();
    std::vector<float>& embedding = blend_embeddings_.front();
    std::vector<int> tokens;
    if (v != 0 && v != live_input_tokens_version_ && first->get_embedding(embedding) &&
        engine_->quantize_tonalis_embedding(embedding.data(), tokens)) {
      // Advanced only on success, so a failed quantisation is tried again on the next pass.
      live_input_tokens_version_ = v;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        live_input_tokens_ = std::move(tokens);
      }
      // Raised after the tokens are stored, so whoever sees the new count can already fetch them.
      generation_.fetch_add(1, std::memory_order_release);
    }
  }

  std::vector<int> prompt;
  std::vector<float> weights;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the slow engine calls run without holding up set_inputs() or the getters.
    prompt = prompt_tokens_;
    weights = weights_;
  }

  std::vector<uint64_t> versions(sources_.size(), 0);
  std::vector<WeightedEmbedding> weighted;
  bool changed = false;
  for (size_t i = 0; i < sources_.size(); ++i) {
    versions[i] = sources_[i]->version();
    // A source without a matching weight is left out. Each source has its own buffer, so the
    // pointers collected here stay valid through the blend.
    if (i < weights.size() && weights[i] > 0.0f && sources_[i]->get_embedding(blend_embeddings_[i])) {
      weighted.push_back({blend_embeddings_[i].data(), weights[i]});
      if (versions[i] != blended_versions_[i]) changed = true;
    }
  }
  if (weighted.empty()) return;

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The stored result still holds if prompt, weights and the versions of the contributing
    // sources are all unchanged.
    if (!result_tokens_.empty() && result_prompt_ == prompt && result_weights_ == weights && !changed) {
      return;
    }
  }

  std::vector<int> result;
  if (blend_style_tokens(engine_, prompt, weighted, result)) {
    blend_error_logged_ = false;
    blended_versions_ = versions;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Replaced together under one lock, so get_result() cannot match new tokens with an old
      // prompt.
      result_prompt_ = std::move(prompt);
      result_weights_ = std::move(weights);
      result_tokens_ = std::move(result);
    }
    generation_.fetch_add(1, std::memory_order_release);
  } else if (!blend_error_logged_) {
    write_line(stderr,
               "[tamboril] Live style: blend failed (Tonalis codebooks or "
               "quantizer unavailable); using the prompt as-is.");
    // Limits a run of failures to one line; the next success arms the message again.
    blend_error_logged_ = true;
  }
}

}  // namespace tamboril
