/*
 * Implements the engine's outer object and the parts of its Impl that deal with construction, MLX
 * streams, logging and teardown. Public calls forward to the Impl or read its state directly.
 * Settings and statuses are atomics, prompt data is guarded by the prompt mutex, log lines by the
 * log mutex, and models and metrics by the engine mutex. Before an engine is destroyed or
 * replaced, its workers are waited for and only then is the Impl freed, which unloads the models.
 */
#include "style/mlx_engine.h"

#include <cstdio>
#include <utility>

#include <mlx/device.h>
#include <sentencepiece_processor.h>

#include "style/mlx_engine_impl.h"

namespace quillon::core {

const std::array<int, 12> kDefaultTonalisTokensPiano = {325, 98, 979, 657, 802, 453, 475, 622, 729, 934, 567, 782};

// ---- Impl: construction, streams, log, unload ---------------------------------------

MLXEngine::Impl::Impl() {
  // A CPU-only MLX build has no GPU back end: naming a GPU stream would throw.
  if (mlx::core::is_available(mlx::core::Device::gpu)) {
    gpu_stream_ = mlx::core::new_thread_unsafe_stream(mlx::core::Device::gpu);
  }
  cpu_stream_ = mlx::core::new_thread_unsafe_stream(mlx::core::Device::cpu);
  // Gives get_tonalis_tokens a usable answer from the start, before other tokens are published.
  tonalis_tokens_.assign(kDefaultTonalisTokensPiano.begin(), kDefaultTonalisTokensPiano.end());
}

MLXEngine::Impl::~Impl() { unload(); }

// Scope guard for work on the engine: takes the engine mutex first, then makes the engine's own
// streams the defaults and remembers the earlier ones. The mutex is recursive, so a thread that
// already holds it can enter again.
MLXEngine::Impl::OnEngineStream::OnEngineStream(Impl& impl) : impl_(impl), lock_(impl.engine_mutex_) {
  if (impl_.gpu_stream_) {
    previous_gpu_ = mlx::core::default_stream(mlx::core::Device::gpu);
    mlx::core::set_default_stream(*impl_.gpu_stream_);
  }
  previous_cpu_ = mlx::core::default_stream(mlx::core::Device::cpu);
  mlx::core::set_default_stream(*impl_.cpu_stream_);
}

// The body runs before the lock member is destroyed, so the earlier streams are back in place
// before another thread can take the engine mutex.
MLXEngine::Impl::OnEngineStream::~OnEngineStream() {
  if (previous_gpu_) mlx::core::set_default_stream(*previous_gpu_);
  if (previous_cpu_) mlx::core::set_default_stream(*previous_cpu_);
}

void MLXEngine::Impl::add_log(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  // At capacity the oldest line is dropped, so the log stays bounded even if nobody collects it.
  if (logs_.size() >= kEngineLogCapacity) logs_.pop_front();
  logs_.push_back(line);
}

// Hands over the stored lines and empties the log, so a line is returned once.
std::vector<std::string> MLXEngine::Impl::get_logs() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::vector<std::string> out(logs_.begin(), logs_.end());
  logs_.clear();
  return out;
}

void MLXEngine::Impl::log_error(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  add_log(line);
}

// Drops the pending request, then blocks until no worker is live. The wait releases the prompt
// mutex while it sleeps, so workers can take it and finish.
void MLXEngine::Impl::stop_workers() {
  std::unique_lock<std::mutex> lock(prompt_mutex_);
  pending_ = false;
  workers_done_.wait(lock, [this] { return live_workers_ == 0; });
}

void MLXEngine::Impl::unload() {
  OnEngineStream on_stream(*this);
  // Each model releases its compiled model, then its options, then the model.
  text_encoder_.reset();
  quantizer_.reset();
  rvq_codebooks_.clear();
  // clear() keeps the vector's capacity; this asks for that memory to be given back too.
  rvq_codebooks_.shrink_to_fit();
  mapper_.reset();
  audio_preprocessor_.reset();
  music_encoder_.reset();
  sp_processor_.reset();
  // The generation path: the compiled function before the imported one it calls.
  compiled_fn_ = nullptr;
  model_fn_.reset();
  encoder_fn_.reset();
  current_state_.clear();
  checkpoint_state_.clear();
  factory_state_.clear();
  persistent_args_.clear();
  // The persistent arguments were just cleared, so they must not be taken as ready.
  args_ready_ = false;
}

// ---- MLXEngine: object ---------------------------------------------------------------

MLXEngine::MLXEngine() : impl_(std::make_unique<Impl>()) {}

MLXEngine::~MLXEngine() {
  // A moved-from engine has no Impl and nothing to stop.
  if (!impl_) return;
  impl_->stop_workers();
  impl_.reset();
}

// Workers need not be stopped for a move: the Impl stays at the same address and just changes
// owner. The source is left with a null Impl, so it may be destroyed or assigned to, but its other
// methods would dereference null.
MLXEngine::MLXEngine(MLXEngine&& other) noexcept : impl_(std::move(other.impl_)) {}

MLXEngine& MLXEngine::operator=(MLXEngine&& other) noexcept {
  // Without this check, a self-move would free the Impl and then move from the empty pointer.
  if (this == &other) return *this;
  if (impl_) {
    impl_->stop_workers();
    impl_.reset();
  }
  impl_ = std::move(other.impl_);
  return *this;
}

void MLXEngine::unload() { impl_->unload(); }

// ---- Assets and quantiser ---------------------------------------------------------------

bool MLXEngine::init_assets(const char* resources_dir, const char* sub_dir) {
  return impl_->init_assets(resources_dir, sub_dir);
}

bool MLXEngine::quantize_tonalis_embedding(const float* embedding, std::vector<int>& tokens) {
  if (!embedding) return false;
  return impl_->quantize_embedding(embedding, tokens);
}

bool MLXEngine::dequantize_tonalis_tokens(const int* tokens, size_t count, float* destination) const {
  // A null token pointer is accepted together with a count of 0, as for an empty vector's data().
  if (!destination || (!tokens && count > 0)) return false;
  return impl_->dequantize_tokens(tokens, count, destination);
}

bool MLXEngine::has_tonalis_codebooks() const { return !impl_->rvq_codebooks_.empty(); }

int MLXEngine::get_rvq_depth() const { return kRvqDepth; }

// ---- Log -----------------------------------------------------------------------------------

void MLXEngine::add_log(const std::string& line) { impl_->add_log(line); }

std::vector<std::string> MLXEngine::get_logs() { return impl_->get_logs(); }

// ---- Statuses and published tokens ------------------------------------------------------------

void MLXEngine::set_use_tonalis_mapper(bool use) { impl_->use_tonalis_mapper_.store(use); }

bool MLXEngine::get_use_tonalis_mapper() const { return impl_->use_tonalis_mapper_.load(); }

int MLXEngine::get_text_encoder_status() const { return impl_->text_encoder_status_.load(); }

std::vector<int> MLXEngine::get_tonalis_tokens() const {
  std::lock_guard<std::mutex> lock(impl_->prompt_mutex_);
  return impl_->tonalis_tokens_;
}

int MLXEngine::get_prompt_status(int slot) const {
  // A slot out of range reads as status 0 and does not touch the array.
  if (slot < 0 || slot >= kPromptSlots) return 0;
  return impl_->prompt_status_[static_cast<size_t>(slot)].load();
}

int MLXEngine::get_quantizer_status() const { return impl_->quantizer_status_.load(); }

int MLXEngine::get_active_prompt_count() const { return impl_->active_prompt_count_.load(); }

std::string MLXEngine::get_cached_text(int slot) {
  if (slot < 0 || slot >= kPromptSlots) return {};
  std::lock_guard<std::mutex> lock(impl_->prompt_mutex_);
  return impl_->slot_text_[static_cast<size_t>(slot)];
}

// ---- Sampling and guidance settings -------------------------------------------------------------

void MLXEngine::set_temperature(float value) { impl_->gen_temperature_.store(value); }
float MLXEngine::get_temperature() const { return impl_->gen_temperature_.load(); }
void MLXEngine::set_top_k(int value) { impl_->gen_top_k_.store(value); }
int MLXEngine::get_top_k() const { return impl_->gen_top_k_.load(); }
void MLXEngine::set_cfg_tonalis(float value) { impl_->gen_cfg_tonalis_.store(value); }
float MLXEngine::get_cfg_tonalis() const { return impl_->gen_cfg_tonalis_.load(); }
void MLXEngine::set_cfg_notes(float value) { impl_->gen_cfg_notes_.store(value); }
float MLXEngine::get_cfg_notes() const { return impl_->gen_cfg_notes_.load(); }
void MLXEngine::set_cfg_drums(float value) { impl_->gen_cfg_drums_.store(value); }
float MLXEngine::get_cfg_drums() const { return impl_->gen_cfg_drums_.load(); }
void MLXEngine::set_unmask_width(int value) { impl_->unmask_width_.store(value); }
int MLXEngine::get_unmask_width() const { return impl_->unmask_width_.load(); }
void MLXEngine::set_seed_rotation(int value) { impl_->seed_rotation_.store(value); }
int MLXEngine::get_seed_rotation() const { return impl_->seed_rotation_.load(); }
void MLXEngine::set_drumless(bool value) { impl_->drumless_.store(value); }
bool MLXEngine::get_drumless() const { return impl_->drumless_.load(); }
void MLXEngine::set_onset_mode(int value) { impl_->onset_mode_.store(value); }
int MLXEngine::get_onset_mode() const { return impl_->onset_mode_.load(); }

GenerationMetrics MLXEngine::last_metrics() const {
  // The metrics are guarded by the engine mutex, so this call waits while another thread is
  // working on the engine.
  std::lock_guard<std::recursive_mutex> lock(impl_->engine_mutex_);
  return impl_->last_metrics_;
}

}  // namespace quillon::core
