// Style-token selection: the base tokens from a preset or a prompt, shifted
// by the variants, cut to the resolution and blended with the live style;
// the style setters and getters, and the engine's completion callback.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include "processor/tamboril_processor.h"

namespace tamboril {

namespace {

// Turns a base list of style tokens into the tokens that condition the model. Variant and
// resolution setters store their values, and one refresh, under its own mutex, reads them all and
// does the work. The inference thread refreshes while it runs; otherwise init or a setter does.
// Prompts go to the engine instead, and a later refresh collects the finished result. Readers get
// copies under a separate mutex. Code that needs both the prompt request mutex and the engine
// mutex must take the request mutex first.
constexpr int kEngineDone = 2;
// Also used as a bit mask: its ten low bits are all set, so masking wraps a sum into 0 to 1023.
constexpr int kMaxVariant = 1023;
constexpr int kMaxResolution = 12;

int clamp_variant(int v) { return std::clamp(v, 0, kMaxVariant); }

}  // namespace

// Returns a shared reference, so the engine stays alive for the caller even if init swaps it
// meanwhile.
std::shared_ptr<quillon::core::MLXEngine> TamborilProcessor::tonalis_engine() const {
  std::lock_guard<std::mutex> lock(tonalis_engine_mutex_);
  return tonalis_engine_;
}

void TamborilProcessor::update_tonalis_tokens() {
  std::lock_guard<std::mutex> lock(style_refresh_mutex_);
  update_tonalis_tokens_locked();
}

// While the loop runs, a setter leaves the work to it. Both conditions are read under the mutex,
// so start() and init can't change them halfway through a refresh.
void TamborilProcessor::refresh_if_offline() {
  std::lock_guard<std::mutex> lock(style_refresh_mutex_);
  if (running_.load(std::memory_order_acquire) || style_refresh_offline_blocked_) return;
  update_tonalis_tokens_locked();
}

void TamborilProcessor::update_tonalis_tokens_locked() {
  const int n = num_tonalis_;

  // 1. Base: a pending preset, else a finished prompt result.
  bool base_changed = false;
  // The first look avoids the lock when nothing waits; the second, under the lock, decides.
  // Clearing the flag there keeps a preset that arrives just afterwards pending.
  if (has_pending_style_tokens_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(pending_style_tokens_mutex_);
    if (has_pending_style_tokens_.load(std::memory_order_relaxed)) {
      base_style_tokens_ = pending_style_tokens_;
      has_pending_style_tokens_.store(false, std::memory_order_release);
      base_changed = true;
    }
  } else if (const auto engine = tonalis_engine(); engine && engine->get_text_encoder_status() == kEngineDone) {
    std::vector<int> e = engine->get_tonalis_tokens();
    // Masked engine tokens never replace a preset or an earlier result.
    if (!e.empty() && e != base_style_tokens_ && (base_style_tokens_.empty() || e[0] >= 0)) {
      base_style_tokens_ = std::move(e);
      base_changed = true;
    }
  }

  // 2. Read and clamp.
  const int v = clamp_variant(style_variant_.load(std::memory_order_acquire));
  const int s = clamp_variant(style_sub_variant_.load(std::memory_order_acquire));
  const int ss = clamp_variant(style_sub_sub_variant_.load(std::memory_order_acquire));
  const int R = std::clamp(style_resolution_.load(std::memory_order_acquire), 0, kMaxResolution);
  float g = live_input_style_.load(std::memory_order_acquire);
  // Clamping would let NaN through, and as NaN differs from itself, the "nothing changed" test
  // would then fail at each refresh.
  g = std::isnan(g) ? 0.0f : std::clamp(g, 0.0f, 1.0f);
  // Read before the blend is fetched. If a new one arrives in between, the older number is
  // recorded and the next refresh runs again instead of missing it.
  const uint64_t G = style_mixer_.generation();

  // 3. Nothing changed.
  if (!base_changed && v == last_applied_variant_ && s == last_applied_sub_variant_ &&
      ss == last_applied_sub_sub_variant_ && R == last_applied_style_resolution_ && g == last_applied_live_weight_ &&
      ((!signature_logit_guidance_ && g == 0.0f) || G == last_applied_mix_generation_)) {
    return;
  }

  // 4. Variants: P feeds the model, Q is what a user preset stores.
  std::vector<int> P(n, -1), Q(n, -1);
  // A short base leaves the remaining levels masked, and a long one is cut to the model's count.
  const int levels = std::min<int>(n, static_cast<int>(base_style_tokens_.size()));
  for (int i = 0; i < levels; ++i) {
    const int b = base_style_tokens_[i];
    if (b < 0) continue;
    // With b 1000 at each level, v 20, s 5 and ss 3, level 0 stays 1000, level 1 gives 1020 and
    // level 2 gives 1025, which wraps to 1. At level 3, P gets 1028, wrapped to 4, while Q leaves
    // out ss and gets 1.
    int p = b, q = b;
    if (i >= 1) p = q = b + v;
    if (i >= 2) p = q = b + v + s;
    if (i >= 3) p = b + v + s + ss;
    P[i] = p & kMaxVariant;
    Q[i] = q & kMaxVariant;
  }

  // 5. Ask the mixer for a blend of this prompt with the live style.
  if (g != last_requested_live_weight_ || (g > 0.0f && P != last_requested_prompt_)) {
    style_mixer_.set_inputs(P, {g});
    last_requested_prompt_ = P;
    last_requested_live_weight_ = g;
  }

  // 6. The blend when it is there.
  const std::vector<int>* T = &P;
  std::vector<int> blended;
  // Until a blend for exactly this P is ready, the plain prompt tokens are used.
  if (g > 0.0f && style_mixer_.get_result(P, blended) && static_cast<int>(blended.size()) == n) T = &blended;

  // 7. Resolution.
  const int keep = std::min(R, n);
  std::vector<int> S(n, -1);
  std::copy(T->begin(), T->begin() + keep, S.begin());

  // 8. The guided mirror's live tokens.
  bool live_changed = false;
  if (signature_logit_guidance_) {
    std::vector<int> L(n, -1);
    std::vector<int> live;
    // Without live tokens of the right length, or at resolution 0, L stays fully masked.
    if (style_mixer_.get_live_input_tokens(live) && static_cast<int>(live.size()) == n && R >= 1) {
      std::copy(live.begin(), live.begin() + keep, L.begin());
    }
    if (L != live_input_style_tokens_) {
      live_input_style_tokens_ = std::move(L);
      live_changed = true;
    }
  }

  // A new style is logged and rebuilds the conditioning (so does
  // a new mirror style).
  const bool style_changed = S != style_tokens_;
  if (style_changed) {
    style_tokens_ = std::move(S);
    std::ostringstream line;
    line << "[tamboril] Applied new Tonalis tokens (res=" << R << ", variant=" << v << ", sub_variant=" << s
         << ", sub_sub_variant=" << ss << ", live_input_style=" << g << "): ";
    for (int t : style_tokens_) line << t << ' ';
    std::cout << line.str() << std::endl;
  }
  if (style_changed || live_changed) {
    const int role = role_number();
    // During a reset the first build may still be to come, and then there is nothing to rebuild.
    // One rebuild covers both kinds of change.
    if (cond_) rebuild_cond(last_audio_tokens_, role);
  }

  // 11. Copies for the page and presets.
  {
    std::lock_guard<std::mutex> lock(quarn_tokens_mutex_);
    current_quarn_tokens_ = style_tokens_;
    // Q is taken before blending and the resolution cut, so a stored preset depends on neither.
    current_preset_tokens_ = Q;
    current_quarn_model_tokens_.resize(style_tokens_.size());
    for (size_t i = 0; i < style_tokens_.size(); ++i) {
      current_quarn_model_tokens_[i] =
          style_tokens_[i] < 0 ? quillon::core::kMaskedCell : style_tokens_[i] + quillon::core::kCellOffset;
    }
  }

  // 12. Bookkeeping.
  last_applied_variant_ = v;
  last_applied_sub_variant_ = s;
  last_applied_sub_sub_variant_ = ss;
  last_applied_style_resolution_ = R;
  last_applied_live_weight_ = g;
  last_applied_mix_generation_ = G;
}

// ---- Prompts and presets ------------------------------------------------------------------

void TamborilProcessor::resend_prompt_request(quillon::core::MLXEngine& engine) const {
  // The caller must hold the prompt request mutex, since the stored request is read here without
  // locking.
  const PromptRequest& r = last_prompt_request_;
  if (!r.text.empty()) engine.set_text_prompt(r.text);
  if (r.has_audio) engine.set_audio_prompt_samples(0, r.audio_label, r.audio_samples.data(), r.audio_samples.size());
}

void TamborilProcessor::set_text_prompt(const std::string& text) {
  if (!text.empty()) {
    std::lock_guard<std::mutex> lock(prompt_request_mutex_);
    // A new text drops the stored audio prompt as well, matching the engine call that empties its
    // audio slot.
    last_prompt_request_ = PromptRequest{};
    last_prompt_request_.text = text;
    if (const auto engine = tonalis_engine()) {
      engine->set_audio_prompt_samples(0, "", nullptr, 0);
      engine->set_text_prompt(text);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(prompt_request_mutex_);
    last_prompt_request_ = PromptRequest{};
    if (const auto engine = tonalis_engine()) {
      engine->set_audio_prompt_samples(0, "", nullptr, 0);
      engine->set_tonalis_tokens_masked();
    }
  }
  // Called after the block has released the request mutex, which set_style_tokens takes itself.
  // The masked preset then clears the base at the next refresh.
  set_style_tokens(std::vector<int>(num_tonalis_, -1));
}

// The tokens only wait here, even when the processor is offline: no refresh is started, and the
// next one takes them.
void TamborilProcessor::set_style_tokens(const std::vector<int>& tokens) {
  {
    // The engine's last prompt result must not override the new base.
    std::lock_guard<std::mutex> lock(prompt_request_mutex_);
    last_prompt_request_ = PromptRequest{};
    if (const auto engine = tonalis_engine()) engine->set_tonalis_tokens_masked();
  }
  std::lock_guard<std::mutex> lock(pending_style_tokens_mutex_);
  pending_style_tokens_ = tokens;
  has_pending_style_tokens_.store(true, std::memory_order_release);
}

// Keeps the stored text, so both can be sent again to a new engine. The samples are copied for
// that purpose; a null pointer or a zero count removes the audio prompt.
void TamborilProcessor::set_audio_prompt(const std::string& label, const float* samples, size_t count) {
  std::lock_guard<std::mutex> lock(prompt_request_mutex_);
  PromptRequest& r = last_prompt_request_;
  r.has_audio = samples && count > 0;
  r.audio_label = r.has_audio ? label : std::string();
  if (r.has_audio) {
    r.audio_samples.assign(samples, samples + count);
  } else {
    r.audio_samples.clear();
  }
  if (const auto engine = tonalis_engine()) engine->set_audio_prompt_samples(0, label, samples, count);
}

void TamborilProcessor::set_use_tonalis_mapper(bool on) {
  if (const auto engine = tonalis_engine()) engine->set_use_tonalis_mapper(on);
}

bool TamborilProcessor::get_use_tonalis_mapper() const {
  const auto engine = tonalis_engine();
  return engine ? engine->get_use_tonalis_mapper() : true;
}

int TamborilProcessor::get_text_encoder_status() const {
  const auto engine = tonalis_engine();
  return engine ? engine->get_text_encoder_status() : 0;
}

// The callback is looked up at each call, so replacing it also affects forwarders already handed
// out. It runs outside the lock and may therefore set a new callback itself. The forwarder holds a
// plain pointer to the processor and must not outlive it.
std::function<void(int)> TamborilProcessor::make_completion_forwarder() {
  return [this](int status) {
    PromptCompletionCallback callback;
    {
      std::lock_guard<std::mutex> lock(prompt_completion_mutex_);
      callback = prompt_completion_cb_;
    }
    if (callback) callback(status);
  };
}

void TamborilProcessor::set_prompt_completion_callback(PromptCompletionCallback callback) {
  {
    std::lock_guard<std::mutex> lock(prompt_completion_mutex_);
    prompt_completion_cb_ = std::move(callback);
  }
  if (const auto engine = tonalis_engine()) engine->set_prompt_completion_callback(make_completion_forwarder());
}

// ---- Variants and resolution ------------------------------------------------------------------

void TamborilProcessor::set_style_variant(int v) {
  style_variant_.store(clamp_variant(v), std::memory_order_release);
  refresh_if_offline();
}

void TamborilProcessor::set_style_sub_variant(int v) {
  style_sub_variant_.store(clamp_variant(v), std::memory_order_release);
  refresh_if_offline();
}

void TamborilProcessor::set_style_sub_sub_variant(int v) {
  style_sub_sub_variant_.store(clamp_variant(v), std::memory_order_release);
  refresh_if_offline();
}

void TamborilProcessor::set_style_resolution(int r) {
  style_resolution_.store(std::clamp(r, 0, kMaxResolution), std::memory_order_release);
  refresh_if_offline();
}

// ---- Copies for the page and presets -------------------------------------------------------

void TamborilProcessor::get_current_quarn_tokens(std::vector<int>& tokens, std::vector<int>& model_tokens) const {
  // One lock covers both lists, so they come from the same refresh.
  std::lock_guard<std::mutex> lock(quarn_tokens_mutex_);
  tokens = current_quarn_tokens_;
  model_tokens = current_quarn_model_tokens_;
}

std::vector<int> TamborilProcessor::get_preset_tokens() const {
  std::lock_guard<std::mutex> lock(quarn_tokens_mutex_);
  return current_preset_tokens_;
}

}  // namespace tamboril
