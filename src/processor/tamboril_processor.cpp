/*
 * Creates and ends the processor's streams and thread, and turns a model's signature and the live
 * parameters into the inputs of a model step. read_signature has to run first for a model, because
 * fill_initial_states, role_number, rebuild_cond and current_step_params all go by fields it sets.
 * rebuild_cond joins the style tokens, the audio tokens and a role number into cond_. The live
 * parameters are atomics read afresh at each use, while the signature fields and cond_ are plain
 * members accessed here without a lock.
 */
#include "processor/tamboril_processor.h"

#include <iostream>

#include "platform/log.h"

namespace tamboril {

namespace mx = mlx::core;

namespace {

std::optional<mx::Stream> make_gpu_stream() {
  if (!mx::is_available(mx::Device::gpu)) return std::nullopt;
  return mx::new_thread_unsafe_stream(mx::Device::gpu);
}

// Imported functions bind to the first stream of their device; on a CPU-only
// build that must be ours, or the inference thread cannot run them.
void check_first_cpu_stream(const mx::Stream& ours) {
  for (const mx::Stream& s : mx::get_streams()) {
    if (s.device != mx::Device::cpu) continue;
    if (s != ours) {
      platform::system_log(
          "[tamboril] Warning: the processor's CPU stream is not the first CPU stream of the process; "
          "imported model functions will not run on the inference thread.");
    }
    // Only the first CPU stream counts, so the search ends here whether or not it matched.
    return;
  }
}

}  // namespace

TamborilProcessor::TamborilProcessor()
    : gpu_stream_(make_gpu_stream()), cpu_stream_(mx::new_thread_unsafe_stream(mx::Device::cpu)) {
  // Runs after the member initialisers, so cpu_stream_ is already registered when the streams are
  // listed.
  check_first_cpu_stream(cpu_stream_);
}

TamborilProcessor::~TamborilProcessor() {
  running_.store(false, std::memory_order_release);
  // running_ is cleared before the join, which blocks until the thread's body returns. Destroying
  // a std::thread that is still joinable would end the process.
  if (thread_.joinable()) thread_.join();
  export_store_.clear();
  close_input_file();
  // The members go in reverse declaration order: the style mixer's threads
  // are joined before the engine is released, the calibration engine last.
}

bool TamborilProcessor::read_signature(const Metadata& metadata) {
  logit_guidance_batch_state_indices_.clear();
  ModelSignature sig;
  sig.cond_size = cond_token_size_;
  std::string error;
  const bool ok = parse_model_signature(metadata, config_, sig, error);
  // The fields are copied before ok is tested, so a failed parse does not leave the previous
  // model's values in them. cond_token_size_ and role_conditioning change only on success.
  signature_num_float_scales_ = sig.num_float_scales;
  signature_num_negative_inputs_ = sig.num_negative_inputs;
  signature_has_dad_alpha_ = sig.has_dad_alpha;
  signature_logit_guidance_ = sig.logit_guidance;
  signature_supports_batch1_ = sig.supports_batch1;
  logit_guidance_batch_state_indices_ = sig.batch_state_indices;
  if (!ok) {
    std::cerr << "[tamboril] Warning: Failed to parse metadata signature: " << error << std::endl;
    return false;
  }
  cond_token_size_ = sig.cond_size;
  // A size of 20 means no role conditioning; 21 turns it on.
  config_.role_conditioning = sig.cond_size > 20;
  std::cout << signature_line(sig) << std::endl;
  return true;
}

void TamborilProcessor::fill_initial_states(const std::vector<mx::array>& loaded) {
  // Without logit guidance only the batch-1 list is filled; with guidance but no batch-1 support,
  // only the batch-2 list. An empty list thus marks a batch size that is not used.
  if (!signature_logit_guidance_) {
    initial_state_b1_ = loaded;
    initial_state_b2_.clear();
  } else if (!signature_supports_batch1_) {
    initial_state_b1_.clear();
    initial_state_b2_ = loaded;
  } else {
    initial_state_b1_ = loaded;
    initial_state_b2_ = expand_state_to_b2(loaded, logit_guidance_batch_state_indices_);
    // MLX arrays are lazy: without this the expansion would be computed only when the state is
    // first used.
    if (!initial_state_b2_.empty()) mx::eval(initial_state_b2_);
  }
}

int TamborilProcessor::role_number() const {
  // With 12 style cells the size must exceed 12 + 8 = 20, so 21 is the smallest that yields a
  // role.
  if (config_.role_conditioning && cond_token_size_ > num_tonalis_ + 8) {
    return target_role_.load(std::memory_order_acquire);
  }
  return -1;
}

void TamborilProcessor::rebuild_cond(const std::vector<int>& audio_tokens, int role) {
  const size_t n = std::min<size_t>(8, audio_tokens.size());
  // When the caller passes last_audio_tokens_ itself, it is cut in place, since assigning a vector
  // from its own iterators is undefined. n never exceeds the current size, so resize adds no
  // elements; fewer than 8 tokens stay fewer.
  if (&audio_tokens == &last_audio_tokens_) {
    last_audio_tokens_.resize(n);
  } else {
    last_audio_tokens_.assign(audio_tokens.begin(), audio_tokens.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (active_logit_guidance_mode_) {
    cond_ = make_guided_cond_input(style_tokens_, live_input_style_tokens_, last_audio_tokens_, num_tonalis_,
                                   cond_token_size_, role, mirror_obeys_role_.load(std::memory_order_acquire));
  } else {
    cond_ = make_cond_input(style_tokens_, last_audio_tokens_, num_tonalis_, cond_token_size_, role);
  }
}

// Each atomic is loaded on its own, so a setter running at the same time can leave old and new
// values side by side in one result.
StepParams TamborilProcessor::current_step_params(bool guided, bool force_tokens) const {
  StepParams p;
  p.temperature = temperature_.load(std::memory_order_acquire);
  p.top_k = top_k_.load(std::memory_order_acquire);
  p.has_dad_alpha = signature_has_dad_alpha_;
  p.dad_alpha = dad_alpha_.load(std::memory_order_acquire);
  p.num_scales = signature_num_float_scales_;
  p.style_scale = cfg_tonalis_.load(std::memory_order_acquire);
  p.audio_scale = cfg_audio_.load(std::memory_order_acquire);
  p.role_scale = cfg_role_.load(std::memory_order_acquire);
  p.guided = guided;
  p.coarse_style = coarse_style_.load(std::memory_order_acquire);
  p.fine_style = fine_style_.load(std::memory_order_acquire);
  p.coarse_fine_cutoff = coarse_fine_cutoff_.load(std::memory_order_acquire);
  p.force_tokens = force_tokens;
  return p;
}

}  // namespace tamboril
