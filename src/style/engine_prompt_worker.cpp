// Prompt requests and slots, and the worker thread that serves the latest
// request: it encodes the six slots, combines them by weight, quantises the
// result and publishes the style tokens.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "style/mlx_engine_impl.h"
#include "style/tonalis_override.h"

namespace quillon::core {

namespace {

using Embedding = std::array<float, kStyleEmbeddingSize>;

// These values are shared by the per-slot, text encoder and quantiser statuses. The completion
// callback also receives one of them.
constexpr int32_t kIdle = 0;
constexpr int32_t kBusy = 1;
constexpr int32_t kDone = 2;
constexpr int32_t kFailed = 3;

// Guards the slot arrays, which are indexed directly after this check.
bool is_slot(int slot) { return slot >= 0 && slot < kPromptSlots; }

std::string lower_case(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Changes busy to failed in one atomic step and leaves the other values alone. A separate load and
// store could overwrite a done status stored in between by a mask.
void fail_if_busy(std::atomic<int32_t>& status) {
  int32_t expected = kBusy;
  status.compare_exchange_strong(expected, kFailed);
}

// What a pass copies of one slot before it encodes.
struct SlotCopy {
  // True when `embedding` can be used without encoding the clip again.
  bool valid = false;
  bool has_audio = false;
  // Compared with the live count when the pass publishes, to detect a slot changed in the
  // meantime.
  uint64_t change_count = 0;
  std::vector<float> samples;
  std::string label;
  Embedding embedding{};
};

}  // namespace

// ---- Requests ---------------------------------------------------------------------------

void MLXEngine::Impl::set_text_prompts(const std::vector<std::string>& texts, const std::vector<float>& weights) {
  // An empty list is ignored, so an earlier request stays in force.
  if (texts.empty()) return;
  {
    // The lock ends with this block because start_inference_thread_if_needed takes the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(prompt_mutex_);
    // There is one pending flag and one stored request, not a queue. Of several requests made
    // during a pass, only the last is served.
    pending_ = true;
    prompt_texts_ = texts;
    prompt_weights_ = weights;
  }
  start_inference_thread_if_needed();
}

// Sets all style tokens to -1 and withdraws a request not yet taken. No worker is needed, so the
// statuses go straight to done.
void MLXEngine::Impl::set_tonalis_tokens_masked() {
  std::lock_guard<std::mutex> lock(prompt_mutex_);
  tonalis_tokens_.assign(kRvqDepth, -1);
  pending_ = false;
  prompt_texts_.clear();
  prompt_weights_.clear();
  // A pass already running compares this count before it stores its tokens. The new value keeps it
  // from replacing the mask with an older result.
  ++mask_count_;
  text_encoder_status_.store(kDone);
  quantizer_status_.store(kDone);
}

// Stores a clip and requests a pass, or clears the slot when the samples are null or the count is
// 0. The pass uses the texts and weights last stored; after a mask there are none, and the first
// valid slot is then taken with weight 1.
void MLXEngine::Impl::set_audio_prompt_samples(int slot, const std::string& label, const float* samples, size_t count) {
  if (!is_slot(slot)) return;
  const size_t j = static_cast<size_t>(slot);
  if (samples && count > 0) {
    {
      std::lock_guard<std::mutex> lock(prompt_mutex_);
      slot_samples_[j].assign(samples, samples + count);
      slot_has_audio_[j] = true;
      slot_text_[j] = label;
      // Forces the next pass to encode the new clip rather than reuse the slot's old embedding.
      slot_valid_[j] = false;
      ++slot_change_count_[j];
      pending_ = true;
    }
    start_inference_thread_if_needed();
    return;
  }
  // Clearing raises no request, so the current tokens stay until a later pass runs.
  std::lock_guard<std::mutex> lock(prompt_mutex_);
  slot_samples_[j].clear();
  slot_samples_[j].shrink_to_fit();
  slot_has_audio_[j] = false;
  slot_valid_[j] = false;
  slot_text_[j].clear();
  ++slot_change_count_[j];
}

// Puts a ready embedding into a slot, or clears the slot on null. It does not start a pass, so the
// change reaches the tokens with the next request. Being marked valid, the embedding is then used
// without running the audio models.
void MLXEngine::Impl::set_audio_embedding(int slot, const float* embedding) {
  if (!is_slot(slot)) return;
  const size_t j = static_cast<size_t>(slot);
  std::lock_guard<std::mutex> lock(prompt_mutex_);
  if (embedding) {
    std::memcpy(slot_embedding_[j].data(), embedding, sizeof(Embedding));
    normalize_embedding(slot_embedding_[j].data());
    slot_valid_[j] = true;
    slot_has_audio_[j] = true;
    slot_text_[j] = "audio";
  } else {
    slot_has_audio_[j] = false;
    slot_valid_[j] = false;
    slot_text_[j].clear();
  }
  ++slot_change_count_[j];
}

// Tells whether the slot is marked as audio. A null destination makes this a plain query.
bool MLXEngine::Impl::get_audio_embedding(int slot, float* destination) const {
  if (!is_slot(slot)) return false;
  const size_t j = static_cast<size_t>(slot);
  std::lock_guard<std::mutex> lock(prompt_mutex_);
  if (slot_has_audio_[j] && destination) {
    std::memcpy(destination, slot_embedding_[j].data(), sizeof(Embedding));
  }
  return slot_has_audio_[j];
}

// ---- The worker ---------------------------------------------------------------------------

void MLXEngine::Impl::start_inference_thread_if_needed() {
  add_log("[Quillon] start_inference_thread_if_needed called.");
  // The exchange lets one caller start a worker. If one is running, the request is already in
  // pending_, which that worker checks again under the mutex before it ends.
  if (inference_running_.exchange(true)) {
    add_log("[Quillon] Thread already running, returning.");
    return;
  }
  add_log("[Quillon] Starting new inference thread.");
  {
    std::lock_guard<std::mutex> lock(prompt_mutex_);
    // A mask stored since the request keeps its done statuses.
    if (pending_) {
      text_encoder_status_.store(kBusy);
      quantizer_status_.store(kIdle);
    }
    // Counted before the thread exists, so that the worker is never running uncounted. The count
    // can exceed 1: finish_worker clears inference_running_ before the callback, and a new worker
    // may start while the old one is still in it.
    ++live_workers_;
  }
  try {
    // The thread is detached and cannot be joined; live_workers_ and workers_done_ are what tell
    // that it has ended.
    std::thread([this] { inference_worker(); }).detach();
  } catch (...) {
    // No worker: leave nothing raised, so that the next request starts one.
    {
      std::lock_guard<std::mutex> lock(prompt_mutex_);
      --live_workers_;
      fail_if_busy(text_encoder_status_);
      inference_running_.store(false);
    }
    workers_done_.notify_all();
    // The caller sees the thread error. A request still in pending_ stays there for the next
    // worker.
    throw;
  }
}

// Called with the lock held and returns with it released. The worker must do nothing with the
// engine afterwards.
void MLXEngine::Impl::finish_worker(std::unique_lock<std::mutex>& lock) {
  fail_if_busy(text_encoder_status_);
  fail_if_busy(quantizer_status_);
  // The callback gets the text encoder's status, for example 2 for done.
  const int status = text_encoder_status_.load();
  // Cleared under the same hold of the mutex in which the worker found nothing pending. A request
  // stored later therefore sees false and starts a new worker; cleared after unlocking, it could
  // leave that request unserved.
  inference_running_.store(false);
  // Copied under the lock because the callback may be replaced at any time, and called without it
  // so that it can make new prompt requests without deadlock.
  const std::function<void(int)> callback = completion_cb_;
  lock.unlock();
  if (callback) callback(status);
  lock.lock();
  --live_workers_;
  // Notified while the lock is held. A waiter can then go on only after the unlock, when this
  // thread has finished with the condition variable.
  workers_done_.notify_all();
  lock.unlock();
  // The engine may be gone from here on.
}

// Serves requests until none is pending. The mutex is held while the flag is tested and the
// request copied, and released while the models run.
void MLXEngine::Impl::inference_worker() {
  std::unique_lock<std::mutex> lock(prompt_mutex_);
  while (pending_) {
    const std::vector<std::string> texts = prompt_texts_;
    const std::vector<float> weights = prompt_weights_;
    // Taken in the same hold as the request, so any mask set later gives a different count.
    const uint64_t taken_mask_count = mask_count_;
    // Lowered before the pass, so that a request arriving during it raises the flag again and gets
    // its own round.
    pending_ = false;
    lock.unlock();
    std::string died;
    // An exception leaving a thread function would end the process, so it is turned into a log
    // line and failed statuses.
    try {
      fetch_tonalis_tokens(texts, weights, taken_mask_count);
    } catch (const std::exception& e) {
      died = std::string("[Quillon] Inference thread died with exception: ") + e.what();
    } catch (...) {
      died = "[Quillon] Inference thread died with unknown exception";
    }
    if (!died.empty()) {
      add_log(died);
      text_encoder_status_.store(kFailed);
      quantizer_status_.store(kFailed);
      lock.lock();
      finish_worker(lock);
      return;
    }
    lock.lock();
  }
  finish_worker(lock);
}

// One pass over a request: a raw override if there is one, else an embedding for each slot, a
// weighted sum, PCA offsets, quantisation and publication. The early failure returns leave the
// previous tokens in place.
void MLXEngine::Impl::fetch_tonalis_tokens(const std::vector<std::string>& texts, const std::vector<float>& weights,
                                           uint64_t taken_mask_count) {
  add_log("[Quillon] fetch_tonalis_tokens started.");
  bool any_audio = false;
  {
    std::lock_guard<std::mutex> lock(prompt_mutex_);
    for (size_t j = 0; j < kPromptSlots; ++j) {
      // Only a stored clip lets a pass run without texts; an embedding given through
      // set_audio_embedding does not count here.
      if (slot_has_audio_[j] && !slot_samples_[j].empty()) any_audio = true;
    }
  }
  if (!sp_processor_ || !text_encoder_ || !quantizer_ || (texts.empty() && !any_audio)) {
    add_log("[Quillon] fetch_tonalis_tokens failed: no inputs or interpreters missing.");
    text_encoder_status_.store(kFailed);
    quantizer_status_.store(kFailed);
    return;
  }

  // Raw override: the only non-empty text is "tonalis:" and twelve numbers.
  const std::string* only = nullptr;
  size_t non_empty = 0;
  for (const auto& text : texts) {
    if (text.empty()) continue;
    ++non_empty;
    only = &text;
  }
  const std::string prefix = kTonalisOverridePrefix;
  // The count is tested first because `only` is null when there is no non-empty text. The prefix
  // is matched before any lower-casing, so its case matters.
  if (non_empty == 1 && only->compare(0, prefix.size(), prefix) == 0) {
    std::vector<int> values;
    const bool read = parse_tonalis_override(only->substr(prefix.size()), &values);
    // Only style tokens are accepted: a code of the codebooks, or -1.
    const bool in_domain =
        std::all_of(values.begin(), values.end(), [](int v) { return v >= -1 && v < kRvqCodebookSize; });
    // All twelve values must be present and in range. Otherwise the same text goes on to be
    // encoded as an ordinary prompt.
    if (read && in_domain && values.size() == static_cast<size_t>(kRvqDepth)) {
      std::ostringstream line;
      line << "[Quillon] Using raw Tonalis overrides: ";
      for (int v : values) line << v << ' ';
      std::cout << line.str() << std::endl;
      {
        std::lock_guard<std::mutex> lock(prompt_mutex_);
        // A mask set since the request was taken wins over the override.
        if (mask_count_ == taken_mask_count) {
          tonalis_tokens_ = values;
          ++tokens_version_;
        }
      }
      text_encoder_status_.store(kDone);
      quantizer_status_.store(kDone);
      return;
    }
    std::cout << "[Quillon] Failed to parse tonalis override (found " << values.size()
              << " tokens), falling back to text." << std::endl;
  }

  // Copy the slots and the PCA data this pass reads.
  quantizer_status_.store(kIdle);
  // Working from copies lets the models run without prompt_mutex_, so setters and getters are not
  // held up by them.
  std::array<SlotCopy, kPromptSlots> slots;
  bool pca_loaded = false;
  std::vector<std::vector<float>> pca_components;
  std::array<float, kMaxPcaComponents> pca_offsets{};
  std::unordered_map<std::string, std::vector<float>> pca_centroids;
  {
    std::lock_guard<std::mutex> lock(prompt_mutex_);
    for (size_t j = 0; j < kPromptSlots; ++j) {
      SlotCopy& slot = slots[j];
      slot.valid = slot_valid_[j];
      slot.has_audio = slot_has_audio_[j];
      slot.change_count = slot_change_count_[j];
      if (!slot.has_audio) continue;
      slot.samples = slot_samples_[j];
      slot.label = slot_text_[j];
      if (slot.valid) slot.embedding = slot_embedding_[j];
    }
    pca_loaded = pca_loaded_;
    if (pca_loaded) {
      pca_components = pca_components_;
      pca_offsets = pca_offsets_;
      pca_centroids = pca_centroids_;
    }
  }

  // Texts beyond the last slot are ignored.
  const size_t n = std::min(texts.size(), static_cast<size_t>(kPromptSlots));
  std::array<Embedding, kPromptSlots> embedding{};
  std::array<std::string, kPromptSlots> label;
  std::array<bool, kPromptSlots> valid{};
  std::array<std::string, kPromptSlots> audio_error;  // "Err: " label of a failed clip
  bool text_encoder_ran = false;

  // Each slot takes the first source that applies: audio, a named centroid, the text cache, then
  // the text encoder. A slot with none of them is emptied and set to idle.
  for (size_t j = 0; j < kPromptSlots; ++j) {
    const int slot_index = static_cast<int>(j);
    std::atomic<int32_t>& status = prompt_status_[j];
    const SlotCopy& slot = slots[j];
    if (slot.has_audio) {
      // A clip encoded by an earlier pass, or an embedding set directly, is reused as it is.
      if (slot.valid) {
        embedding[j] = slot.embedding;
        label[j] = slot.label;
        valid[j] = true;
        status.store(kDone);
        continue;
      }
      status.store(kBusy);
      if (before_slot_encode_) before_slot_encode_(slot_index);
      Embedding encoded{};
      const int code = encode_audio_prompt(slot.samples, encoded.data());
      // A failed clip costs only its own slot; the pass goes on with the others. A text that fails
      // to encode ends the whole pass instead.
      if (code != 0) {
        audio_error[j] = "Err: " + std::to_string(code);
        label[j] = audio_error[j];
        valid[j] = false;
        status.store(kFailed);
      } else {
        embedding[j] = encoded;
        label[j] = slot.label;
        valid[j] = true;
        status.store(kDone);
      }
      continue;
    }
    if (j < n && !texts[j].empty()) {
      const std::string lowered = lower_case(texts[j]);
      // The text is not empty here, so it has a first character. ":Jazz" looks up "jazz", which
      // means that only lower-case centroid names can match. An unknown name falls through and is
      // encoded as text, colon included.
      if (pca_loaded && lowered[0] == ':') {
        const std::string name = lowered.substr(1);
        const auto found = pca_centroids.find(name);
        if (found != pca_centroids.end()) {
          embedding[j] = {};
          // A centroid shorter than an embedding leaves zeros at the end, and a longer one is cut.
          std::memcpy(embedding[j].data(), found->second.data(),
                      std::min(found->second.size(), embedding[j].size()) * sizeof(float));
          label[j] = lowered;
          valid[j] = true;
          status.store(kDone);
          std::cout << "[Quillon] Loaded custom named centroid '" << name << "' into slot " << j << std::endl;
          continue;
        }
        std::cout << "[Quillon] Custom named centroid '" << name << "' not found in corpus" << std::endl;
      }
      // Read once, so that the lookup and the later check refer to the same setting. Mapped and
      // plain embeddings of one text differ and need separate caches.
      const bool mapped = use_tonalis_mapper_.load();
      auto& cache = mapped ? text_cache_mapped_ : text_cache_plain_;
      const auto hit = cache.find(lowered);
      if (hit != cache.end()) {
        embedding[j] = hit->second;
      } else {
        status.store(kBusy);
        if (before_slot_encode_) before_slot_encode_(slot_index);
        text_encoder_ran = true;
        Embedding encoded{};
        if (!encode_single_prompt(texts[j], encoded.data())) {
          add_log("[Quillon] Failed to encode prompt: " + texts[j]);
          // Returning before publication keeps the old slots and tokens. Slots encoded earlier in
          // this pass are lost, except for texts already cached.
          text_encoder_status_.store(kFailed);
          status.store(kFailed);
          quantizer_status_.store(kFailed);
          return;
        }
        // An entry belongs to the mapper setting it was encoded with.
        if (use_tonalis_mapper_.load() == mapped) cache.emplace(lowered, encoded);
        embedding[j] = encoded;
      }
      status.store(kDone);
      label[j] = texts[j];
      valid[j] = true;
      continue;
    }
    embedding[j] = {};
    label[j].clear();
    valid[j] = false;
    status.store(kIdle);
  }
  text_encoder_status_.store(text_encoder_ran ? kBusy : kDone);

  // Weights: positive weights of valid slots; else the first valid slot;
  // else the empty text in slot 0.
  std::vector<std::pair<float, size_t>> taken;
  for (size_t i = 0; i < kPromptSlots; ++i) {
    // A slot past the end of the weights does not take part. Zero and negative weights are left
    // out, which also keeps the total above zero.
    if (i < weights.size() && valid[i] && weights[i] > 0.0f) taken.emplace_back(weights[i], i);
  }
  if (taken.empty()) {
    for (size_t i = 0; i < kPromptSlots; ++i) {
      if (!valid[i]) continue;
      taken.emplace_back(1.0f, i);
      break;
    }
  }
  if (taken.empty()) {
    Embedding empty_text{};
    if (!encode_single_prompt("", empty_text.data())) {
      add_log("[Quillon] Failed to encode prompt: ");
      text_encoder_status_.store(kFailed);
      quantizer_status_.store(kFailed);
      return;
    }
    embedding[0] = empty_text;
    label[0].clear();
    valid[0] = true;
    taken.emplace_back(1.0f, 0);
  }
  float total = 0.0f;
  for (const auto& [w, i] : taken) total += w;
  text_encoder_status_.store(kDone);
  quantizer_status_.store(kBusy);

  Embedding combined{};
  for (const auto& [w, i] : taken) {
    // Shares add up to 1 apart from rounding. Weights 3, 1 and 0 on valid slots give 0.75 and
    // 0.25, with the third slot left out.
    const float share = w / total;
    for (size_t k = 0; k < combined.size(); ++k) combined[k] += share * embedding[i][k];
  }
  // Offsets are added to the combined vector, not to each slot, so they are not scaled by the
  // weights. The sum need not have length 1, because quantize_embedding normalises its own copy.
  if (pca_loaded) {
    for (size_t c = 0; c < pca_components.size() && c < pca_offsets.size(); ++c) {
      const float w = pca_offsets[c];
      if (w == 0.0f) continue;
      const auto& component = pca_components[c];
      for (size_t k = 0; k < combined.size() && k < component.size(); ++k) {
        combined[k] += component[k] * w;
      }
    }
  }

  std::vector<int> tokens;
  if (!quantize_embedding(combined.data(), tokens)) {
    add_log("[Quillon] fetch_tonalis_tokens failed quantization.");
    quantizer_status_.store(kFailed);
    return;
  }
  std::ostringstream line;
  line << "[Quillon] Combined Prompt (" << texts.size() << ") tokens: ";
  for (int t : tokens) line << t << ' ';
  std::cout << line.str() << std::endl;
  {
    // Slots and tokens are published in one hold of the mutex, so a reader that takes it sees both
    // from the same pass.
    std::lock_guard<std::mutex> lock(prompt_mutex_);
    for (size_t j = 0; j < kPromptSlots; ++j) {
      // A slot set or cleared meanwhile keeps its new content.
      if (slot_change_count_[j] != slots[j].change_count) continue;
      if (!audio_error[j].empty()) {
        // A failed clip stays failed, even when the empty text stood in for it.
        slot_text_[j] = audio_error[j];
        slot_valid_[j] = false;
        continue;
      }
      // An encoded clip becomes valid here, which spares the next pass from encoding it again.
      slot_embedding_[j] = embedding[j];
      slot_text_[j] = label[j];
      slot_valid_[j] = valid[j];
    }
    // Counts the texts of the request up to the slot limit, including empty ones; slots filled
    // only by audio are not added.
    active_prompt_count_.store(static_cast<int>(n));
    // After a mask the slots are still updated, but the masked tokens stay.
    if (mask_count_ == taken_mask_count) {
      tonalis_tokens_ = tokens;
      ++tokens_version_;
    }
  }
  // Set after the tokens are stored, so that done is not reported ahead of them.
  quantizer_status_.store(kDone);
  add_log("[Quillon] fetch_tonalis_tokens success.");
}

// ---- Public operations ----------------------------------------------------------------------

void MLXEngine::set_text_prompt(const std::string& text) { impl_->set_text_prompts({text}, {1.0f}); }

void MLXEngine::set_text_prompts(const std::vector<std::string>& texts, const std::vector<float>& weights) {
  impl_->set_text_prompts(texts, weights);
}

void MLXEngine::set_tonalis_tokens_masked() { impl_->set_tonalis_tokens_masked(); }

// Replaced under the mutex finish_worker holds while copying it. A worker that has already made
// its copy still calls the old one.
void MLXEngine::set_prompt_completion_callback(std::function<void(int)> callback) {
  std::lock_guard<std::mutex> lock(impl_->prompt_mutex_);
  impl_->completion_cb_ = std::move(callback);
}

void MLXEngine::set_audio_embedding(int slot, const float* embedding) { impl_->set_audio_embedding(slot, embedding); }

void MLXEngine::set_audio_prompt_samples(int slot, const std::string& label, const float* samples, size_t count) {
  impl_->set_audio_prompt_samples(slot, label, samples, count);
}

bool MLXEngine::get_audio_embedding(int slot, float* destination) const {
  return impl_->get_audio_embedding(slot, destination);
}

}  // namespace quillon::core
