// The engine's private state and its own operations.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <mlx/array.h>
#include <mlx/export.h>
#include <mlx/stream.h>

#include "style/midi_note_tracker.h"
#include "style/mlx_engine.h"
#include "style/rvq_codebooks.h"
#include "style/tensor_model.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace quillon::core {

inline constexpr int kPromptSlots = 6;
// Lines the engine log keeps; appending to a full log drops the oldest line.
inline constexpr size_t kEngineLogCapacity = 1000;
// Principal components the engine keeps at most.
inline constexpr int kMaxPcaComponents = 6;
// Cells of the generation model's condition frame: 12 style, 128 notes, drums.
inline constexpr int kConditionCells = 141;
inline constexpr int kConditionNoteCell = 12;
inline constexpr int kConditionDrumCell = 140;
// Stereo samples of one generated frame (40 ms at 48 kHz).
inline constexpr int kGenerationFrameSamples = 1920;

using ArrayList = std::vector<mlx::core::array>;
using ArrayFunction = std::function<ArrayList(const ArrayList&)>;

struct MLXEngine::Impl {
  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Makes the engine's streams the default MLX streams of the calling thread
  // for its lifetime, under the engine lock; restores the caller's on exit.
  class OnEngineStream {
   public:
    explicit OnEngineStream(Impl& impl);
    ~OnEngineStream();
    OnEngineStream(const OnEngineStream&) = delete;
    OnEngineStream& operator=(const OnEngineStream&) = delete;

   private:
    Impl& impl_;
    std::unique_lock<std::recursive_mutex> lock_;
    std::optional<mlx::core::Stream> previous_gpu_;
    std::optional<mlx::core::Stream> previous_cpu_;
  };

  // Engine log.
  void add_log(const std::string& line);
  std::vector<std::string> get_logs();
  // A line for the log and standard error.
  void log_error(const std::string& line);

  // Withdraws a pending prompt request and waits until no prompt worker runs.
  void stop_workers();
  void unload();

  // Asset loading.
  bool init_assets(const char* dir, const char* sub);
  void release_assets();
  // Loads one tensor model; null when the file is missing, corrupt or cannot
  // be compiled, and `reason` then says why when the file exists ("" when
  // there is no file at `path`).
  std::unique_ptr<TensorModel> create_model(const std::string& path, std::string* reason = nullptr);
  void log_tensor_lines(const TensorModel& model);

  // Quantiser.
  bool load_rvq_codebooks(const std::string& path);
  bool quantize_embedding(const float* embedding, std::vector<int>& tokens);
  bool dequantize_tokens(const int* tokens, size_t count, float* out) const;

  // Prompt encoding. Text: tokenizer, text encoder, then the mapper (or a
  // plain normalisation). Audio: preprocessor then music encoder; returns 0 or
  // a negative code.
  bool encode_single_prompt(const std::string& text, float* out);
  // Scales 768 values to unit length; a zero vector stays as it is.
  static void normalize_embedding(float* values);
  bool apply_mapper(float* embedding);
  int encode_audio_prompt(const std::vector<float>& samples, float* out);

  // Prompt requests and the worker that serves them.
  void set_text_prompts(const std::vector<std::string>& texts, const std::vector<float>& weights);
  void set_tonalis_tokens_masked();
  void set_audio_prompt_samples(int slot, const std::string& label, const float* samples, size_t count);
  void set_audio_embedding(int slot, const float* embedding);
  bool get_audio_embedding(int slot, float* destination) const;
  void start_inference_thread_if_needed();
  void inference_worker();
  // One pass over the copied request; `taken_mask_count` is the mask count
  // noted when the request was taken.
  void fetch_tonalis_tokens(const std::vector<std::string>& texts, const std::vector<float>& weights,
                            uint64_t taken_mask_count);
  // Ends a worker: failed statuses for work left busy, the completion
  // callback, then the live-worker count.
  void finish_worker(std::unique_lock<std::mutex>& lock);

  // Generation model and state checkpoints.
  bool load_model(const char* path);
  void reset_state();
  void reset_to_factory();
  bool save_state(const char* path);
  bool load_state(const char* path);
  // The input vector, built from scratch: zero condition and negative frames,
  // zero tuning values, a free forced-token row, then the checkpoint.
  void build_persistent_args();
  // Calls the model once on the prepared inputs and checks what it returns;
  // throws when the outputs do not fit the state.
  void check_model_outputs();
  // Index of the first state array in the input vector.
  size_t state_arg_offset() const;

  // Prefill.
  bool load_prefill_model(const char* encoder_path, const char* unused_path);
  bool prefill_state(const float* audio, int count, int trim_front_frames, int trim_back_frames,
                     const ProgressFn& progress, std::vector<float>* left, std::vector<float>* right, bool mask_style);
  bool prefill_state_from_tokens(const int* codes, int count, const ProgressFn& progress, std::vector<float>* left,
                                 std::vector<float>* right, bool mask_style);
  bool prefill_silence(int frames, bool reset_first, const ProgressFn& progress, std::vector<float>* left,
                       std::vector<float>* right);
  bool prefill_with_token_array(const mlx::core::array& tokens, const ProgressFn& progress, std::vector<float>* left,
                                std::vector<float>* right, bool mask_style);
  bool ensure_silent_tokens(std::vector<int>& out, const ProgressFn& progress);
  // Puts one frame's flat tokens into the previous_frame state.
  void set_previous_frame(const mlx::core::array& flat);

  // Frame generation.
  bool generate_frame(float* left, float* right, int* tokens);
  // Fills the note and drum cells (12 to 140) of a condition frame.
  void populate_condition_tokens(int32_t* cells);
  static int calculate_token(NoteState state, int onset_mode);
  // Cells 0 to 11 of a condition frame from the style tokens.
  static void write_style_cells(const std::vector<int>& tokens, bool mask_style, int32_t* cells);
  // Writes the five tuning values into input positions 1 to 5.
  void write_tuning_args();

  // PCA style offsets.
  bool load_pca_data(const float* mean, const float* components, int count);
  bool load_pca_file(const char* path);
  bool reblend_tonalis_tokens(const float* weights, int weight_count, const float* offsets, int offset_count);

  // The implementation behind an engine object (for tests).
  static Impl& of(MLXEngine& engine) { return *engine.impl_; }

  // 1. Generation path. The model, the lists and the input vector are touched
  // only under the engine lock; the settings are written by the settings
  // module from any thread and read by the frames, so they are atomics.
  std::optional<mlx::core::ImportedFunction> model_fn_;
  std::optional<mlx::core::ImportedFunction> encoder_fn_;
  ArrayFunction compiled_fn_;
  ArrayList current_state_;
  ArrayList checkpoint_state_;
  ArrayList factory_state_;
  ArrayList persistent_args_;
  bool args_ready_ = false;
  int previous_frame_slot_ = -1;
  std::vector<int> silent_tokens_;
  bool silent_tokens_cached_ = false;
  std::atomic<float> gen_temperature_{1.0f};
  std::atomic<int> seed_rotation_{0};
  std::atomic<int> gen_top_k_{100};
  std::atomic<float> gen_cfg_tonalis_{3.0f};
  std::atomic<float> gen_cfg_notes_{5.0f};
  std::atomic<float> gen_cfg_drums_{1.0f};
  std::atomic<int> unmask_width_{0};
  std::unique_ptr<MidiNoteTracker> note_tracker_ = std::make_unique<MidiNoteTracker>();
  std::atomic<bool> drumless_{false};
  std::atomic<int> onset_mode_{0};
  GenerationMetrics last_metrics_{};
  // Frames whose inputs could not be written in place and were rebuilt.
  uint64_t rebuilt_input_frames_ = 0;
  // Whether text prompts go through the style mapper.
  std::atomic<bool> use_tonalis_mapper_{true};
  // Generation path: the seeded state and the negative inputs of a step.
  int seed_state_index_ = -1;
  int cfg_negative_inputs_ = 2;
  // 4. The GPU stream exists only where MLX has a GPU back end.
  std::optional<mlx::core::Stream> gpu_stream_;
  std::optional<mlx::core::Stream> cpu_stream_;
  // Locks are taken in this order when one is held with another: the
  // engine lock, then the prompt mutex, then the log mutex. The quantizer and
  // audio-model mutexes are never taken with the prompt mutex held. The
  // statuses are what the processor polls.
  std::recursive_mutex engine_mutex_;
  mutable std::mutex prompt_mutex_;
  std::atomic<bool> inference_running_{false};
  std::atomic<int32_t> text_encoder_status_{0};
  std::array<std::atomic<int32_t>, kPromptSlots> prompt_status_{};
  std::atomic<int32_t> quantizer_status_{0};
  // Published style tokens, the pending request and its texts and
  // weights, and the completion callback.
  std::vector<int> tonalis_tokens_;
  bool pending_ = false;
  std::vector<std::string> prompt_texts_;
  std::vector<float> prompt_weights_;
  std::function<void(int)> completion_cb_;
  // The bounded in-memory log.
  std::mutex log_mutex_;
  std::deque<std::string> logs_;
  // 15.-16. Prompt slots.
  std::array<std::array<float, kStyleEmbeddingSize>, kPromptSlots> slot_embedding_{};
  std::array<std::string, kPromptSlots> slot_text_;
  std::array<bool, kPromptSlots> slot_valid_{};
  std::array<bool, kPromptSlots> slot_has_audio_{};
  std::array<std::vector<float>, kPromptSlots> slot_samples_;
  std::atomic<int> active_prompt_count_{0};
  // 17. Tensor models; the runtime environment outlives them.
  TensorEnvironment tensor_env_;
  std::unique_ptr<TensorModel> text_encoder_;
  std::unique_ptr<TensorModel> quantizer_;
  std::unique_ptr<TensorModel> mapper_;
  std::unique_ptr<TensorModel> audio_preprocessor_;
  std::unique_ptr<TensorModel> music_encoder_;
  // Locks of the audio models and the quantizer, and the codebooks.
  std::mutex audio_model_mutex_;
  std::mutex quantizer_mutex_;
  std::vector<float> rvq_codebooks_;
  // The tokenizer and the text embedding caches.
  std::unique_ptr<sentencepiece::SentencePieceProcessor> sp_processor_;
  std::unordered_map<std::string, std::array<float, kStyleEmbeddingSize>> text_cache_mapped_;
  std::unordered_map<std::string, std::array<float, kStyleEmbeddingSize>> text_cache_plain_;
  // 24. PCA data, written under the prompt mutex: one 768-float vector per
  // valid component, the offset of each component, and the named centroids
  // (lower-case names, unit length). The count, the flag and the centroid
  // count are also readable without the lock.
  std::vector<std::vector<float>> pca_components_;
  std::array<float, kMaxPcaComponents> pca_offsets_{};
  std::unordered_map<std::string, std::vector<float>> pca_centroids_;
  std::atomic<int> pca_component_count_{0};
  std::atomic<bool> pca_loaded_{false};
  std::atomic<int> pca_centroid_count_{0};
  // Prompt request protocol (guarded by prompt_mutex_).
  uint64_t mask_count_ = 0;
  // Raised each time the prompt worker or a re-blend publishes style tokens.
  uint64_t tokens_version_ = 0;
  std::array<uint64_t, kPromptSlots> slot_change_count_{};
  int live_workers_ = 0;
  std::condition_variable workers_done_;
  // Called on the prompt worker right before a slot's encoder runs, with the
  // slot index; tests hold a pass there. Set it before the first request.
  std::function<void(int)> before_slot_encode_;
};

}  // namespace quillon::core
