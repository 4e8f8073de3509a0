// Processor initialisation: model function, state and signature, audio
// encoder, a fresh style-token engine, style and conditioning reset, kernel
// warm-up and the input file.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "library/paths.h"
#include "processor/processor_streams.h"
#include "processor/tamboril_processor.h"

namespace tamboril {

namespace mx = mlx::core;

namespace {

// Brings a processor from a configuration to a state in which its thread may start. The steps that
// can fail return an error text, empty for success, and the first error ends the chain. Later
// steps build on earlier ones: the warm-up needs the initial states from loading and the style
// tokens and negative inputs from the reset. The model function travels as a local value from
// loading to the warm-up, which keeps only its compiled form. start() refuses to run until the
// whole chain has succeeded.
constexpr uint64_t kRingSize = 8192;

// Logs the text and hands it back, so that a caller can report and return in one statement. The
// text must not be empty, because an empty string means success to the callers.
std::string fail(const std::string& text) {
  std::cerr << text << std::endl;
  return text;
}

// A shape of 1, 8 and 2 becomes "(1,8,2)"; a scalar, which has no dimensions, becomes "()".
std::string shape_text(const mx::array& a) {
  std::string s = "(";
  for (size_t i = 0; i < a.shape().size(); ++i) s += (i ? "," : "") + std::to_string(a.shape()[i]);
  return s + ")";
}

// The encoder returns its tokens first and, in streaming mode, a new state
// that must match the old one (the next call matches no trace otherwise).
void check_encoder_outputs(const std::vector<mx::array>& out, const std::vector<mx::array>& state) {
  const size_t s = state.size();
  // Three state arrays need at least four outputs. With an empty state one output is enough and
  // the loop below does nothing.
  if (out.size() < s + 1) {
    throw std::runtime_error("Audio encoder returned " + std::to_string(out.size()) + " outputs for " +
                             std::to_string(s) + " state arrays");
  }
  if (out[0].size() < static_cast<size_t>(kAudioTokensPerFrame)) {
    throw std::runtime_error("Audio encoder output " + shape_text(out[0]) + " holds fewer than 8 tokens");
  }
  // The state is counted from the end, so extra outputs after the tokens are tolerated: with 5
  // outputs and 3 state arrays, first is 2, outputs 2 to 4 are compared and output 1 is ignored.
  const size_t first = out.size() - s;
  for (size_t i = 0; i < s; ++i) {
    const mx::array& got = out[first + i];
    if (got.dtype() != state[i].dtype() || got.shape() != state[i].shape()) {
      throw std::runtime_error("Audio encoder state output " + std::to_string(i) + " " + shape_text(got) +
                               " does not match its input " + shape_text(state[i]));
    }
  }
}

// Keeps setters from refreshing the style while init runs (they only store
// their values; init's own refresh picks them up).
class BlockOfflineRefresh {
 public:
  // An offline refresh holds this mutex from its check of the flag to its end. Once the
  // constructor returns, none is under way and no new one gets past the check. The lock is dropped
  // at once because init's own refresh takes the same mutex, which is not recursive.
  BlockOfflineRefresh(std::mutex& m, bool& flag) : m_(m), flag_(flag) {
    std::lock_guard<std::mutex> lock(m_);
    flag_ = true;
  }
  // Runs on every way out of init, so a failed init does not leave the setters blocked.
  ~BlockOfflineRefresh() {
    std::lock_guard<std::mutex> lock(m_);
    flag_ = false;
  }

 private:
  std::mutex& m_;
  bool& flag_;
};

}  // namespace

// The flag goes down before the file is destroyed, so it does not announce a file that is gone. A
// second call finds no file and changes nothing.
void TamborilProcessor::close_input_file() {
  file_output_.store(false, std::memory_order_release);
  if (input_file_) {
    input_file_->close();
    input_file_.reset();
  }
}

// Exceptions from the steps become error text here. The flag is cleared first, so a failed second
// init leaves the processor unstartable even if an earlier one had worked.
std::string TamborilProcessor::init(const Config& config) {
  BlockOfflineRefresh block(style_refresh_mutex_, style_refresh_offline_blocked_);
  initialised_.store(false, std::memory_order_release);
  try {
    std::string error = init_steps(config);
    if (error.empty()) initialised_.store(true, std::memory_order_release);
    return error;
  } catch (const std::exception& e) {
    return fail(std::string("Failed to initialize the processor: ") + e.what());
  } catch (...) {
    return fail("Failed to initialize the processor: unknown exception");
  }
}

std::string TamborilProcessor::init_steps(const Config& config) {
  input_file_failed_ = false;
  // The helpers below set up the same guard themselves, so they also work when called alone.
  // Nested guards are harmless: each puts back the streams it found.
  OnProcessorStreams on_streams(gpu_stream_, cpu_stream_);
  // A failed init must not leave the previous input file feeding the output.
  close_input_file();

  // Stored before anything is loaded, since later steps read their paths from the member, not from
  // the argument.
  config_ = config;
  // Role conditioning adds one cell to each row. The size must be known before the model is
  // loaded, because loading checks it, and before any row is built.
  cond_token_size_ = config_.role_conditioning ? 21 : 20;

  // The cast through unsigned turns a negative capacity into a huge one, which is then cut to the
  // ring size: 6144 stays 6144, while -1 becomes 4294967295 and ends as 8192.
  const uint64_t out_capacity =
      std::min<uint64_t>(static_cast<uint64_t>(static_cast<unsigned>(config_.virtual_capacity)), kRingSize);
  ring_L_.set_virtual_capacity(out_capacity);
  ring_R_.set_virtual_capacity(out_capacity);
  // The configured cushion limits only the two output rings; the microphone rings may use their
  // full storage.
  ring_mic_L_.set_virtual_capacity(kRingSize);
  ring_mic_R_.set_virtual_capacity(kRingSize);

  ArrayFn model_fn;
  if (std::string error = load_model_function(config_.model_dir, model_fn); !error.empty()) return error;
  if (std::string error = load_audio_encoder(config_.audio_encoder_path); !error.empty()) return error;
  // Comes after both loads, so a model or encoder that fails to load leaves the old style engine
  // in place.
  replace_style_engine();
  reset_style_and_conditioning();
  if (std::string error = warm_up(model_fn); !error.empty()) return error;
  return open_input_file();
}

// Callers must go by the returned text, not by model_fn: it is set before the state is read, so it
// can hold a function even when an error comes back.
std::string TamborilProcessor::load_model_function(const std::string& model_dir_arg, ArrayFn& model_fn,
                                                   bool* signature_parsed) {
  OnProcessorStreams on_streams(gpu_stream_, cpu_stream_);
  const std::string model_dir = strip_trailing_slashes(model_dir_arg);
  const std::string fn_path = quillon::paths::find_mlxfn_in_dir(model_dir);
  if (fn_path.empty()) return fail("No .mlxfn file found in model directory: " + model_dir);
  const std::string state_path = state_path_for(fn_path);
  std::cout << "[tamboril] Loading exported MLX function: " << fn_path << std::endl;
  try {
    // The lambda shares ownership of the import, so copies of the function, such as the one given
    // to mx::compile, use one import and keep it alive.
    auto imported = std::make_shared<mx::ImportedFunction>(mx::import_function(fn_path));
    model_fn = [imported](const std::vector<mx::array>& in) { return (*imported)(in); };
  } catch (const std::exception& e) {
    return fail(std::string("Failed to load MLX function: ") + e.what());
  }
  std::cout << "[tamboril] Loading model state: " << state_path << std::endl;
  Metadata metadata;
  std::vector<mx::array> loaded;
  try {
    loaded = load_state_arrays(state_path, &metadata);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to load model state: ") + e.what());
  }
  std::cout << "[tamboril] Loaded " << loaded.size() << " state arrays." << std::endl;

  const bool parsed = read_signature(metadata);
  // The flag is written even when a check below refuses the model, but stays untouched if a load
  // above failed.
  if (signature_parsed) *signature_parsed = parsed;
  // The cast also refuses negative counts: 3 passes, 4 does not, and -1 becomes 4294967295 and
  // fails too.
  if (static_cast<unsigned>(signature_num_float_scales_) >= 4) {
    const std::string text =
        "Unsupported model signature: signature_num_float_scales=" + std::to_string(signature_num_float_scales_) +
        " (tamboril supports at most 3: tonalis, audio, role)";
    std::cerr << "[tamboril] " << text << std::endl;
    return text;
  }
  // A conditioning row must hold the style and audio cells, and no more
  // cells than a row can sensibly have.
  if (const std::string text = cond_size_error(cond_token_size_); !text.empty()) return fail(text);
  // Follows both checks, so a refused model does not reach the initial states.
  fill_initial_states(loaded);
  if (!signature_logit_guidance_) {
    active_logit_guidance_mode_ = false;
  } else {
    // With guidance in the signature, the user's switch counts only if the model can also run with
    // a batch of one. Otherwise the guided form is the only one it has, and the mode is on
    // whatever the switch says.
    active_logit_guidance_mode_ =
        signature_supports_batch1_ ? logit_guidance_enabled_.load(std::memory_order_acquire) : true;
  }
  return "";
}

std::string TamborilProcessor::load_audio_encoder(const std::string& path) {
  OnProcessorStreams on_streams(gpu_stream_, cpu_stream_);
  std::cout << "[tamboril] Loading audio encoder: " << path << std::endl;
  try {
    auto imported = std::make_shared<mx::ImportedFunction>(mx::import_function(path));
    ArrayFn encoder = [imported](const std::vector<mx::array>& in) { return (*imported)(in); };
    // The false argument means not shapeless: a trace holds for the shapes and types it was made
    // with, and other inputs cause a new trace.
    compiled_audio_encoder_ = mx::compile(std::move(encoder), false);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to load audio encoder: ") + e.what());
  }
  const std::string encoder_state_path = state_path_for(path);
  bool encoder_state_present = false;
  // Opening the file only tests for its presence. A missing state file is a normal case, whereas
  // one that is there but can't be loaded is an error.
  if (FILE* probe = std::fopen(encoder_state_path.c_str(), "rb")) {
    std::fclose(probe);
    encoder_state_present = true;
  }
  if (encoder_state_present) {
    std::cout << "[tamboril] Loading audio encoder state: " << encoder_state_path << std::endl;
    try {
      initial_audio_encoder_state_ = load_state_arrays(encoder_state_path, nullptr);
    } catch (const std::exception& e) {
      return fail(std::string("Failed to load audio encoder state: ") + e.what());
    }
    std::cout << "[tamboril] Loaded " << initial_audio_encoder_state_.size() << " audio encoder state arrays."
              << std::endl;
  } else {
    // A state left from an earlier encoder would otherwise be passed as extra inputs to this one.
    initial_audio_encoder_state_.clear();
    std::cout << "[tamboril] No audio encoder state found at " << encoder_state_path
              << ", assuming non-streaming (layer) mode." << std::endl;
  }
  return "";
}

// The mixer's threads end before the engine they use is replaced. The new
// engine is set up before it is published, so that no caller reaches it
// half-initialised.
void TamborilProcessor::replace_style_engine() {
  style_mixer_.stop();
  auto engine = std::make_shared<quillon::core::MLXEngine>();
  engine->set_use_tonalis_mapper(false);
  engine->set_prompt_completion_callback(make_completion_forwarder());
  std::cout << "[tamboril] Initializing Tonalis engine from: " << config_.resources_dir << std::endl;
  // A failure here is only a warning: the engine is published all the same and init goes on.
  if (!engine->init_assets(config_.resources_dir.c_str(), "tonalis")) {
    std::cerr << "[tamboril] WARNING: Failed to initialize Tonalis engine." << std::endl;
  } else if (!engine->has_tonalis_codebooks()) {
    std::cerr << "[tamboril] WARNING: Tonalis codebooks unavailable; Live Input Style can follow the input alone "
                 "but can't blend it with a prompt."
              << std::endl;
  }
  // Declared outside the locks, so that the old engine is destroyed after both are released. Its
  // worker may still be in a completion callback that calls back into methods needing these
  // mutexes.
  std::shared_ptr<quillon::core::MLXEngine> previous;
  {
    // The prompt setters hold this mutex while they record a prompt and send it. A prompt is
    // therefore either recorded before the swap and sent again below, or goes straight to the new
    // engine. The order, this mutex before the engine's, is the same in the setters.
    std::lock_guard<std::mutex> request_lock(prompt_request_mutex_);
    {
      std::lock_guard<std::mutex> lock(tonalis_engine_mutex_);
      previous = std::exchange(tonalis_engine_, engine);
    }
    // A prompt sent while the model was changing went to the old engine.
    resend_prompt_request(*engine);
  }
  previous.reset();  // waits for the old engine's prompt worker
}

void TamborilProcessor::reset_style_and_conditioning() {
  OnProcessorStreams on_streams(gpu_stream_, cpu_stream_);
  const int n = num_tonalis_;
  const int role = role_number();
  style_tokens_.assign(n, -1);
  live_input_style_tokens_.assign(n, -1);
  last_audio_tokens_.assign(kSilenceCodecTokens.begin(), kSilenceCodecTokens.begin() + kAudioTokensPerFrame);
  // Built here in any case, because the refresh below rebuilds the conditioning only when a style
  // has changed.
  rebuild_cond(last_audio_tokens_, role);
  {
    std::lock_guard<std::mutex> lock(quarn_tokens_mutex_);
    current_quarn_tokens_ = style_tokens_;
    current_preset_tokens_ = style_tokens_;
    current_quarn_model_tokens_.assign(n, 6);
  }
  // The refresh clamps the resolution to 0 to 12, so -1 can't match and the refresh can't stop at
  // its "nothing changed" test.
  last_applied_style_resolution_ = -1;
  // The base tokens are not cleared by this reset, so a style chosen earlier is applied again to
  // the new model. The call takes the token mutex itself, which is why the block above has
  // released it.
  update_tonalis_tokens();
  const std::vector<int> silence(kSilenceCodecTokens.begin(), kSilenceCodecTokens.end());
  // Must follow the refresh, since the negative inputs are made from the style tokens it has just
  // settled.
  neg_arrays_ = make_neg_inputs(style_tokens_, silence, signature_num_negative_inputs_, n, cond_token_size_, role);
}

// Every function once with the real shapes: the audio encoder (when one is
// loaded), the model function as it is, then compiled in each mode it runs,
// with and without forced tokens.
std::string TamborilProcessor::warm_up(const ArrayFn& model_fn) {
  OnProcessorStreams on_streams(gpu_stream_, cpu_stream_);
  const int n = num_tonalis_;
  const int role = role_number();
  try {
    std::cout << "[tamboril] Warming up kernels..." << std::endl;
    const auto t0 = std::chrono::steady_clock::now();
    // The runs below only ever set this to true, so the answer for an earlier model has to be
    // cleared first.
    supports_token_output_.store(false, std::memory_order_release);

    if (compiled_audio_encoder_) {
      std::vector<mx::array> encoder_in{mx::zeros({1, kFrameSamples, 2}, mx::float32)};
      encoder_in.insert(encoder_in.end(), initial_audio_encoder_state_.begin(), initial_audio_encoder_state_.end());
      std::vector<mx::array> out = compiled_audio_encoder_(encoder_in);
      // Shapes and types are known before anything is computed, so a mismatch is reported without
      // running the encoder.
      check_encoder_outputs(out, initial_audio_encoder_state_);
      mx::eval(out);
    }

    StepParams params = current_step_params(false, false);
    const bool mirror_role = mirror_obeys_role_.load(std::memory_order_acquire);
    auto cond_for = [&](bool guided) {
      return guided ? make_guided_cond_input(style_tokens_, live_input_style_tokens_, last_audio_tokens_, n,
                                             cond_token_size_, role, mirror_role)
                    : make_cond_input(style_tokens_, last_audio_tokens_, n, cond_token_size_, role);
    };
    // MLX computes lazily. Evaluating the audio alone could leave state outputs that do not feed
    // it uncomputed, and their kernels cold.
    auto eval_step = [](const StepResult& r) {
      std::vector<mx::array> all{r.audio, r.tokens};
      all.insert(all.end(), r.new_state.begin(), r.new_state.end());
      mx::eval(all);
    };

    {
      // The plain function runs once, with a batch of one if the model allows it and guided
      // otherwise. The conditioning and the initial state must be of the same kind.
      const bool guided = !signature_supports_batch1_;
      params.guided = guided;
      params.force_tokens = false;
      eval_step(
          run_step(model_fn, cond_for(guided), params, neg_arrays_, guided ? initial_state_b2_ : initial_state_b1_));
    }

    compiled_fn_ = mx::compile(model_fn, false);

    // A model that supports both modes makes four compiled runs: two modes, each with free and
    // then forced tokens.
    auto warm_mode = [&](bool guided) {
      const mx::array cond = cond_for(guided);
      const std::vector<mx::array>& state = guided ? initial_state_b2_ : initial_state_b1_;
      params.guided = guided;
      for (int forced = 0; forced < 2; ++forced) {
        params.force_tokens = forced == 1;
        StepResult r = run_step(compiled_fn_, cond, params, neg_arrays_, state);
        // Only the free pass decides whether the model gives tokens out. The size comes from the
        // shape, so no evaluation is needed yet.
        if (forced == 0 && r.tokens.size() > 0) supports_token_output_.store(true, std::memory_order_release);
        eval_step(r);
        // Audio of another type needs a conversion to float, and this warms that kernel too.
        mx::array audio = mx::astype(r.audio, mx::float32);
        mx::eval(audio);
      }
    };
    if (signature_supports_batch1_) warm_mode(false);
    if (signature_logit_guidance_) warm_mode(true);

    if (supports_token_output_.load(std::memory_order_acquire)) {
      std::cout << "[tamboril] Model supports token output." << std::endl;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "[tamboril] Kernel warmup done in " << static_cast<double>(ns) / 1000000.0 << " ms." << std::endl;
  } catch (const std::exception& e) {
    return fail(std::string("MLX Exception during warmup (likely shape mismatch or unsupported options): ") + e.what());
  }
  return "";
}

// An empty path means live input and counts as success.
std::string TamborilProcessor::open_input_file() {
  close_input_file();
  if (config_.input_file_path.empty()) return "";
  auto file = std::make_unique<InputFile>();
  const int status = file->open(config_.input_file_path);
  if (status != 0) {
    file->close();
    input_file_.reset();
    file_output_.store(false, std::memory_order_release);
    // Tells this failure apart from the other init errors, which leave the flag false.
    input_file_failed_ = true;
    return fail("Failed to open input file (OSStatus " + std::to_string(status) + "): " + config_.input_file_path);
  }
  // The file is in place before the flag is released, so a thread that reads true with acquire
  // also sees the file.
  input_file_ = std::move(file);
  file_output_.store(true, std::memory_order_release);
  return "";
}

}  // namespace tamboril
