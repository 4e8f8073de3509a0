// PCA style offsets: principal components with an offset each, added to the
// combined embedding of the prompt slots before it is quantised, and named
// centroids that a ":name" prompt selects. Re-blending re-weights the slots'
// cached embeddings and re-quantises without encoding anything again.
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "style/generation_arrays.h"
#include "style/mlx_engine_impl.h"

namespace quillon::core {

namespace mx = mlx::core;

namespace {

// A load copies the components and centroids into host vectors first and swaps them in under
// prompt_mutex_, so readers holding that mutex see one whole set. Re-blending then works under the
// same mutex: it stores the offsets, mixes the embeddings of the valid slots by weight and adds
// each component times its offset. It releases the mutex for the slow quantising step and
// publishes the tokens only if nothing newer appeared meanwhile. The atomic flag and counts let
// the public getters answer without the mutex.
constexpr const char* kComponentPrefix = "component_";
// Must equal the length of the prefix above, because it bounds the comparison that keeps component
// keys out of the centroids.
constexpr size_t kComponentPrefixLength = 10;

// All values of an array as float32, in order.
std::vector<float> float_values(const mx::array& a) {
  // Named so that the array outlives the pointer taken from it; the values are then copied into a
  // vector that no longer depends on MLX memory.
  const mx::array f = host_readable(mx::astype(a, mx::float32));
  const float* v = f.data<float>();
  return std::vector<float>(v, v + f.size());
}

std::string lower_case(const std::string& text) {
  std::string out = text;
  // The cast to unsigned char is required: tolower is undefined for negative values, which plain
  // char can give for bytes above 127. Conversion is byte by byte.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Reads the components as one flat block, component k starting at k * kStyleEmbeddingSize, and
// copies them, so the caller may free the block afterwards. A count of 0 is accepted even with a
// null pointer and leaves an empty component list marked as loaded. Centroids from an earlier
// load_pca_file are kept.
bool MLXEngine::Impl::load_pca_data(const float*, const float* components, int count) {
  if (count < 0 || (count > 0 && !components)) {
    std::cerr << "[Quillon] Cannot load PCA data: " << count << " components"
              << (count > 0 ? " from a null pointer" : "") << std::endl;
    return false;
  }
  // A larger count is cut to the limit, not refused, and the values past it are not read.
  const int n = std::min(count, kMaxPcaComponents);
  std::vector<std::vector<float>> copied;
  for (int k = 0; k < n; ++k) {
    const float* c = components + static_cast<size_t>(k) * kStyleEmbeddingSize;
    copied.emplace_back(c, c + kStyleEmbeddingSize);
  }
  {
    std::lock_guard<std::mutex> lock(prompt_mutex_);
    pca_components_ = std::move(copied);
    pca_component_count_.store(n);
    pca_loaded_.store(true);
  }
  std::cout << "[Quillon] Loaded PCA corpus mean and principal components" << std::endl;
  return true;
}

bool MLXEngine::Impl::load_pca_file(const char* path_c) {
  // The array work runs on the engine's streams, never beside a frame. The
  // file is read whole before the prompt mutex is taken for the exchange.
  OnEngineStream on_stream(*this);
  const std::string path = path_c ? path_c : "";
  try {
    auto [arrays, metadata] = mx::load_safetensors(path);
    std::vector<std::vector<float>> components;
    // Components must be numbered without gaps: with "component_0", "component_1" and
    // "component_3" the loop stops after two. A component that is too short refuses the whole
    // file, while a longer one is cut to the embedding size.
    for (int k = 0; k < kMaxPcaComponents; ++k) {
      const std::string key = kComponentPrefix + std::to_string(k);
      const auto found = arrays.find(key);
      if (found == arrays.end()) break;
      std::vector<float> values = float_values(found->second);
      if (values.size() < static_cast<size_t>(kStyleEmbeddingSize)) {
        std::cerr << "[Quillon] PCA component '" << key << "' has " << values.size() << " values (expected at least "
                  << kStyleEmbeddingSize << ")" << std::endl;
        return false;
      }
      values.resize(kStyleEmbeddingSize);
      components.push_back(std::move(values));
    }
    if (components.empty()) {
      std::cerr << "[Quillon] PCA file missing required 'component_0' key (need at least one "
                   "component)"
                << std::endl;
      return false;
    }

    // Keys in sorted order, so that two keys equal after lower-casing always
    // resolve the same way.
    std::vector<std::string> keys;
    for (const auto& [key, value] : arrays) {
      if (key == "explained_variance") continue;
      // This also skips component keys that the loop above did not take, such as one after a gap,
      // so they do not turn into centroids.
      if (key.compare(0, kComponentPrefixLength, kComponentPrefix) == 0) continue;
      keys.push_back(key);
    }
    // Upper-case letters sort before lower-case ones, so "Jazz" is handled before "jazz". Both are
    // stored as "jazz", and the later one overwrites the earlier.
    std::sort(keys.begin(), keys.end());
    std::unordered_map<std::string, std::vector<float>> centroids;
    for (const std::string& key : keys) {
      std::vector<float> values = float_values(arrays.at(key));
      // Centroids need exactly the embedding size. A wrong one is left out and the load goes on,
      // whereas a component that is too short ends it.
      if (values.size() != static_cast<size_t>(kStyleEmbeddingSize)) {
        std::cerr << "[Quillon] Custom centroid '" << key << "' has wrong size: " << values.size() << " (expected "
                  << kStyleEmbeddingSize << ")" << std::endl;
        continue;
      }
      normalize_embedding(values.data());
      const std::string name = lower_case(key);
      centroids[name] = std::move(values);
      std::cout << "[Quillon] Loaded custom named centroid: " << name << std::endl;
    }

    const int n = static_cast<int>(components.size());
    {
      // Both tables are replaced in one critical section, including centroids from an earlier
      // file, even if this file has none. The failure paths return before this point and leave the
      // earlier data in use.
      std::lock_guard<std::mutex> lock(prompt_mutex_);
      pca_centroids_ = std::move(centroids);
      pca_centroid_count_.store(static_cast<int>(pca_centroids_.size()));
      pca_components_ = std::move(components);
      pca_component_count_.store(n);
      pca_loaded_.store(true);
    }
    std::cout << "[Quillon] Loaded PCA corpus mean and " << n << " components" << std::endl;
    return true;
  } catch (const std::exception& e) {
    std::cerr << "[Quillon] Failed to load PCA file: " << e.what() << std::endl;
    return false;
  }
}

// Returns true only when new tokens were published. It gives up instead of waiting when the prompt
// mutex is busy or a prompt worker is running, so a caller may simply try again.
bool MLXEngine::Impl::reblend_tonalis_tokens(const float* weights, int weight_count, const float* offsets,
                                             int offset_count) {
  if (!quantizer_) return false;
  std::unique_lock<std::mutex> lock(prompt_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (inference_running_.load()) return false;
  // The offsets are stored before the weights are checked, so a call without usable weights
  // returns false but still updates them. Offsets past offset_count become 0, while a null pointer
  // or a count below 1 keeps the previous ones.
  if (offsets && offset_count > 0) {
    for (int k = 0; k < kMaxPcaComponents; ++k) {
      pca_offsets_[static_cast<size_t>(k)] = k < offset_count ? offsets[k] : 0.0f;
    }
  }
  if (weight_count < 1 || !weights) return false;

  const int n = std::min(weight_count, kPromptSlots);
  float total = 0.0f;
  int used = 0;
  for (int i = 0; i < n; ++i) {
    // Written as !(w > 0) so that NaN is skipped along with zero and negative weights. The second
    // loop must apply the same test, or the shares would not add up to 1.
    if (!slot_valid_[static_cast<size_t>(i)] || !(weights[i] > 0.0f)) continue;
    total += weights[i];
    ++used;
  }
  // Stops before the division below when no slot takes part or the sum is too small to divide by.
  if (used == 0 || total < 0.0001f) return false;
  std::array<float, kStyleEmbeddingSize> acc{};
  for (int i = 0; i < n; ++i) {
    if (!slot_valid_[static_cast<size_t>(i)] || !(weights[i] > 0.0f)) continue;
    // Weights count relative to the slots that take part: with weights 2, 1, 1 and the second slot
    // not valid, the total is 3 and the shares are 2/3 and 1/3.
    const float share = weights[i] / total;
    const auto& e = slot_embedding_[static_cast<size_t>(i)];
    for (size_t k = 0; k < acc.size(); ++k) acc[k] += share * e[k];
  }
  // The offsets are added to the finished mix, so their strength does not depend on the slot
  // weights. Reading the components is covered by prompt_mutex_, which is still held.
  if (pca_loaded_.load()) {
    for (size_t c = 0; c < pca_components_.size() && c < pca_offsets_.size(); ++c) {
      const float offset = pca_offsets_[c];
      if (offset == 0.0f) continue;
      const std::vector<float>& component = pca_components_[c];
      for (size_t k = 0; k < acc.size() && k < component.size(); ++k) acc[k] += offset * component[k];
    }
  }
  // The quantiser runs without the prompt mutex, so that the per-frame token
  // read never waits for it; a mask, a prompt worker or another publication
  // in the meantime is newer than this blend and wins.
  const uint64_t mask_count = mask_count_;
  // Both counters are copied while the lock is held, together with the blend they belong to, so a
  // change by the time of the second lock shows that the blend is outdated.
  const uint64_t version = tokens_version_;
  lock.unlock();
  std::vector<int> tokens;
  if (!quantize_embedding(acc.data(), tokens)) return false;
  lock.lock();
  // A mismatch drops the computed tokens and leaves the published ones as they are. The stored
  // offsets stay, so a later re-blend uses them.
  if (mask_count_ != mask_count || tokens_version_ != version || inference_running_.load()) {
    return false;
  }
  tonalis_tokens_ = tokens;
  // Raising the version with each publication is what lets another re-blend in flight notice this
  // one.
  ++tokens_version_;
  return true;
}

// ---- Public operations ----------------------------------------------------------------------

bool MLXEngine::load_pca_data(const float* mean, const float* components, int count) {
  return impl_->load_pca_data(mean, components, count);
}

bool MLXEngine::load_pca_file(const char* path) { return impl_->load_pca_file(path); }

bool MLXEngine::reblend_tonalis_tokens(const float* weights, int weight_count, const float* offsets, int offset_count) {
  return impl_->reblend_tonalis_tokens(weights, weight_count, offsets, offset_count);
}

// The flag and the two counts are separate atomics, so reading them one after another during a
// load can mix old and new values.
bool MLXEngine::is_pca_loaded() const { return impl_->pca_loaded_.load(); }

int MLXEngine::pca_component_count() const { return impl_->pca_component_count_.load(); }

int MLXEngine::pca_centroid_count() const { return impl_->pca_centroid_count_.load(); }

}  // namespace quillon::core
