#pragma once
// The real-time processor: one object for the life of the process. It owns
// the model and audio encoder functions with their states, the four audio
// rings, the live parameters, the style selection and the export store.

#include <mlx/mlx.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/calibration_engine.h"
#include "processor/export_store.h"
#include "processor/input_file.h"
#include "processor/manual_delay_module.h"
#include "processor/metrics.h"
#include "processor/model_files.h"
#include "processor/model_step.h"
#include "processor/processor_config.h"
#include "processor/ring_buffer.h"
#include "style/live_style_source.h"
#include "style/mlx_engine.h"
#include "style/style_mixer.h"

namespace tamboril {

class TamborilProcessor {
 public:
  using Config = ProcessorConfig;
  using ArrayFn = std::function<std::vector<mlx::core::array>(const std::vector<mlx::core::array>&)>;
  // raw L/R, model input L/R, output L/R, frame ms, input wave (16), output wave (16)
  using UiUpdateCallback =
      std::function<void(float, float, float, float, float, float, float, const float*, const float*)>;
  using PromptCompletionCallback = std::function<void(int)>;

  static constexpr int kFrameSamples = 1920;
  static constexpr int kSampleRate = 48000;
  static constexpr int kNumStyleTokens = 12;

  TamborilProcessor();
  ~TamborilProcessor();
  TamborilProcessor(const TamborilProcessor&) = delete;
  TamborilProcessor& operator=(const TamborilProcessor&) = delete;

  // --- Initialisation ---
  // Loads the model function, its state and signature, the audio encoder, a
  // fresh style-token engine, resets the style and conditioning state, warms
  // up every kernel and opens the input file. Returns an empty text on
  // success, else the error text (also written to stderr). The processor
  // must be stopped.
  std::string init(const Config& config);
  // file_output_ false, then the input file closed.
  void close_input_file();

  // The steps of init, in its order; the developer tool runs the model ones
  // on their own. Each returns an empty text or the error text (written to
  // stderr).
  // The model function of a folder, its state and signature, the initial
  // states; `signature_parsed` tells whether the signature metadata parsed.
  std::string load_model_function(const std::string& model_dir, ArrayFn& model_fn, bool* signature_parsed = nullptr);
  // The audio encoder and its state (none: non-streaming).
  std::string load_audio_encoder(const std::string& path);
  // Masked style, silent audio tokens, conditioning and negative rows.
  void reset_style_and_conditioning();
  // Runs every function once with the real shapes (the encoder only when
  // loaded) and compiles the model function into compiled_fn_.
  std::string warm_up(const ArrayFn& model_fn);

  // --- Inference thread ---
  // Starts the inference thread (and the style mixer when an engine is
  // loaded) unless it runs already. Refused before a successful init.
  void start();
  // Ends the inference thread and empties the export store.
  void stop();
  // Starts unpaused with priming set, waits until the left output ring is
  // one frame short of the configured capacity (or the loop ended, or
  // timeout_ms passed), then leaves the processor paused.
  void start_and_prime(int timeout_ms);
  // True for a model folder meant for latency calibration: its output is
  // muted for a while after every start and resume.
  bool is_delay_model() const;

  // --- Style selection ---
  // Brings style_tokens_ (and the guided mirror's live tokens) up to date with
  // the pending preset, the engine's prompt result, the variants, the
  // resolution and the live blend. Two calls never overlap: each holds
  // style_refresh_mutex_.
  void update_tonalis_tokens();
  void set_text_prompt(const std::string& text);
  void set_style_tokens(const std::vector<int>& tokens);
  void set_audio_prompt(const std::string& label, const float* samples, size_t count);
  void set_use_tonalis_mapper(bool on);
  bool get_use_tonalis_mapper() const;
  int get_text_encoder_status() const;
  void set_prompt_completion_callback(PromptCompletionCallback callback);
  void set_style_variant(int v);
  void set_style_sub_variant(int v);
  void set_style_sub_sub_variant(int v);
  void set_style_resolution(int r);
  void get_current_quarn_tokens(std::vector<int>& tokens, std::vector<int>& model_tokens) const;
  std::vector<int> get_preset_tokens() const;
  // The current style-token engine (may be empty). Callers keep the copy for
  // as long as they use the engine, so that a concurrent init cannot destroy
  // it under them.
  std::shared_ptr<quillon::core::MLXEngine> tonalis_engine() const;

  // --- Model files and signature ---
  // Applies the signature metadata of a model state file to the signature
  // fields, cond_token_size_ and config_.role_conditioning. Writes the
  // signature line to stdout on success, or the warning to stderr and falls
  // back to the defaults on a parse failure (returns false then).
  bool read_signature(const Metadata& metadata);
  // Fills initial_state_b1_ and initial_state_b2_ from the loaded state
  // according to the signature (the batch-2 list is expanded and evaluated
  // when the model runs at both batch sizes).
  void fill_initial_states(const std::vector<mlx::core::array>& loaded);
  // target_role_ when the model takes a role cell, else -1.
  int role_number() const;

  // --- Conditioning ---
  // last_audio_tokens_ = the first 8 of audio_tokens; cond_ = the plain or
  // (in guided mode) the guided conditioning.
  void rebuild_cond(const std::vector<int>& audio_tokens, int role);
  // The model step settings of this moment: live parameters and signature.
  StepParams current_step_params(bool guided, bool force_tokens) const;

  // --- Export store ---
  void append_export(const float* in_L, const float* in_R, const float* out_L, const float* out_R) {
    export_store_.append(in_L, in_R, out_L, out_R);
  }
  uint64_t export_snapshot(ExportSnapshot& out) const { return export_store_.snapshot(out); }
  // For a caller that holds export_store_.mutex().
  uint64_t export_samples_locked() const { return export_store_.samples_locked(); }
  int export_seconds() const { return export_store_.seconds(); }
  bool has_export() const { return export_store_.has_export(); }
  std::vector<int> encoded_tokens_snapshot() const { return export_store_.tokens_snapshot(); }

  // 1. Configuration and run state
  Config config_;
  std::atomic<bool> running_{false};
  std::thread thread_;

  // 2. Live parameters
  std::atomic<float> temperature_{1.0f};
  std::atomic<int> top_k_{30};
  std::atomic<float> cfg_tonalis_{1.4f};
  std::atomic<float> cfg_audio_{0.6f};
  std::atomic<float> cfg_role_{3.6f};
  std::atomic<float> io_offset_frames_{1.5f};
  std::atomic<float> dad_alpha_{1.0f};
  std::atomic<bool> loopback_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> priming_{false};
  std::atomic<float> volume_{1.0f};
  std::atomic<float> input_gain_db_{0.0f};
  std::atomic<float> output_gain_db_{0.0f};
  std::atomic<float> loopback_model_gain_{1.0f};
  std::atomic<float> loopback_input_gain_{1.0f};
  std::atomic<float> live_input_style_{0.1f};
  std::atomic<float> coarse_style_{-0.7f};
  std::atomic<float> fine_style_{-0.7f};
  std::atomic<float> coarse_fine_cutoff_{3.0f};
  std::atomic<bool> logit_guidance_enabled_{true};
  std::atomic<bool> mirror_obeys_role_{false};
  std::atomic<bool> force_silence_{true};
  std::atomic<int> input_channel_mode_{0};
  std::atomic<int> target_role_{6};
  std::atomic<int> delay_model_mute_countdown_frames_{0};
  std::atomic<bool> manual_delay_mode_{false};
  std::atomic<int> manual_delay_frames_{100};

  // 3. Manual delay module (inference thread only)
  ManualDelayModule manual_delay_module_;

  // 4. Latency calibration, driven by the audio threads and the calibration
  // front end. Declared before the style objects so that it is destroyed
  // after them.
  calibration::CalibrationEngine calibration_engine_;

  // 5. Audio rings
  RingBuffer ring_L_;
  RingBuffer ring_R_;
  RingBuffer ring_mic_L_;
  RingBuffer ring_mic_R_;

  // 6. Model functions and states
  ArrayFn compiled_fn_;
  ArrayFn compiled_audio_encoder_;
  std::vector<mlx::core::array> initial_state_b1_;
  std::vector<mlx::core::array> initial_state_b2_;
  std::vector<int> logit_guidance_batch_state_indices_;
  // A CPU-only build of the array framework has no GPU stream: this stays
  // empty there. cpu_stream_ is the first CPU stream of the process, so that
  // imported functions bind to it.
  std::optional<mlx::core::Stream> gpu_stream_;
  mlx::core::Stream cpu_stream_;
  std::vector<mlx::core::array> initial_audio_encoder_state_;

  // 7. Style-token engine: replaced by every init. Published under its own
  // small mutex; readers copy the pointer (tonalis_engine()).
  mutable std::mutex tonalis_engine_mutex_;
  std::shared_ptr<quillon::core::MLXEngine> tonalis_engine_;

  // 8. Conditioning
  std::optional<mlx::core::array> cond_;

  // 9. Style selection
  std::atomic<int> style_variant_{0};
  std::atomic<int> style_sub_variant_{0};
  std::atomic<int> style_sub_sub_variant_{0};
  std::atomic<int> style_resolution_{4};
  int last_applied_variant_ = 0;
  int last_applied_sub_variant_ = 0;
  int last_applied_sub_sub_variant_ = 0;
  int last_applied_style_resolution_ = 4;
  std::vector<int> base_style_tokens_;
  std::vector<int> style_tokens_;
  std::vector<int> live_input_style_tokens_;
  std::vector<int> last_audio_tokens_;
  mutable std::mutex quarn_tokens_mutex_;
  std::vector<int> current_quarn_tokens_ = std::vector<int>(12, -1);
  std::vector<int> current_preset_tokens_ = std::vector<int>(12, -1);
  std::vector<int> current_quarn_model_tokens_ = std::vector<int>(12, 6);
  std::mutex pending_style_tokens_mutex_;
  std::vector<int> pending_style_tokens_;
  std::atomic<bool> has_pending_style_tokens_{false};

  // 10. Guidance inputs
  std::vector<mlx::core::array> neg_arrays_;

  // 11. Model signature
  int num_tonalis_ = 12;
  int cond_token_size_ = 20;
  std::atomic<bool> supports_token_output_{false};
  int signature_num_float_scales_ = 0;
  int signature_num_negative_inputs_ = 0;
  bool signature_has_dad_alpha_ = false;
  bool signature_logit_guidance_ = false;
  bool signature_supports_batch1_ = true;
  bool active_logit_guidance_mode_ = false;

  // 12. Input file (null when none)
  std::unique_ptr<InputFile> input_file_;
  std::atomic<bool> file_output_{false};
  bool input_file_failed_ = false;

  // 13. Export store: blocks of input and output audio and the token log,
  // under the store's own mutex.
  ExportStore export_store_;

  // 14. Metrics
  Metrics metrics_;

  // 15. Callbacks
  UiUpdateCallback ui_update_cb_;
  PromptCompletionCallback prompt_completion_cb_;

  // 16. Live style. Declared after the engine: the mixer's threads are
  // joined before the engine they use is destroyed.
  LiveStyleSource live_input_style_source_{"input"};
  StyleMixer style_mixer_;

  // 17. Live mix bookkeeping
  std::vector<int> last_requested_prompt_;
  float last_requested_live_weight_ = 0.0f;
  float last_applied_live_weight_ = 0.0f;
  uint64_t last_applied_mix_generation_ = 0;

  // Refreshes of the style tokens are serialised by this mutex; it is never
  // held while a model function runs. A setter refreshes only while the
  // processor is neither running nor inside init (style_refresh_offline_blocked_,
  // under the mutex); `start` must set running_ while holding it.
  std::mutex style_refresh_mutex_;
  bool style_refresh_offline_blocked_ = false;

  // True from a successful init until the next init begins.
  std::atomic<bool> initialised_{false};

  // What the prompt requests have asked of the engine (the text and the audio
  // clip of slot 0), re-sent to the engine that the next init creates;
  // cleared by a preset and by an empty text prompt. Recording a request and
  // sending it to the engine happen under one lock, as do publishing a new
  // engine and re-sending.
  struct PromptRequest {
    std::string text;  // empty: no text prompt
    bool has_audio = false;
    std::string audio_label;
    std::vector<float> audio_samples;
  };
  std::mutex prompt_request_mutex_;
  PromptRequest last_prompt_request_;
  // Guards prompt_completion_cb_ against the engine's worker thread.
  mutable std::mutex prompt_completion_mutex_;

 private:
  std::string init_steps(const Config& config);
  void replace_style_engine();
  std::string open_input_file();
  void update_tonalis_tokens_locked();
  // The inference thread's body.
  void run_inference();
  void run_inference_frames();
  // A setter's refresh: only while stopped and outside init.
  void refresh_if_offline();
  std::function<void(int)> make_completion_forwarder();
  void resend_prompt_request(quillon::core::MLXEngine& engine) const;
};

}  // namespace tamboril
