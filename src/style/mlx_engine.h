// The style-token engine: tokenizer and tensor models for prompt encoding,
// the residual quantiser's codebooks, prompt slots and their worker, and a
// generation path of its own on MLX.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillon::core {

// The music model's conditioning cells: a cell it is told to ignore, and
// the offset at which a token's value is written into a cell.
inline constexpr int kMaskedCell = 6;
inline constexpr int kCellOffset = 7;

// Style tokens used until a prompt has been served.
extern const std::array<int, 12> kDefaultTonalisTokensPiano;

// Timing of the last generated frame.
struct GenerationMetrics {
  float total_ms = 0.0f;
  float model_ms = 0.0f;
};

class MLXEngine {
 public:
  using ProgressFn = std::function<void(const std::string&)>;

  MLXEngine();
  ~MLXEngine();
  MLXEngine(MLXEngine&& other) noexcept;
  MLXEngine& operator=(MLXEngine&& other) noexcept;
  MLXEngine(const MLXEngine&) = delete;
  MLXEngine& operator=(const MLXEngine&) = delete;

  // Assets: tokenizer and tensor models.
  bool init_assets(const char* resources_dir, const char* sub_dir);

  // Generation path.
  bool load_model(const char* model_path);
  bool load_prefill_model(const char* encoder_path, const char* unused_path);
  bool prefill_state(const float* samples, int count, int trim_front, int trim_back, ProgressFn progress,
                     std::vector<float>* left, std::vector<float>* right, bool mask_style);
  bool prefill_state_from_tokens(const int* tokens, int count, ProgressFn progress, std::vector<float>* left,
                                 std::vector<float>* right, bool mask_style);
  bool prefill_silence(int frames, bool reset_first, ProgressFn progress, std::vector<float>* left,
                       std::vector<float>* right);
  void unload();
  void reset_state();
  void reset_to_factory();
  bool save_state(const char* path);
  bool load_state(const char* path);
  bool is_loaded() const;
  bool generate_frame(float* left, float* right, int* tokens);
  GenerationMetrics last_metrics() const;

  // Prompts.
  void set_text_prompt(const std::string& text);
  void set_text_prompts(const std::vector<std::string>& texts, const std::vector<float>& weights);
  void set_tonalis_tokens_masked();
  void set_use_tonalis_mapper(bool use);
  bool get_use_tonalis_mapper() const;
  int get_text_encoder_status() const;
  std::vector<int> get_tonalis_tokens() const;
  int get_rvq_depth() const;
  int get_prompt_status(int slot) const;
  int get_quantizer_status() const;
  int get_active_prompt_count() const;
  std::string get_cached_text(int slot);
  void set_prompt_completion_callback(std::function<void(int)> callback);
  void set_audio_embedding(int slot, const float* embedding);
  void set_audio_prompt_samples(int slot, const std::string& label, const float* samples, size_t count);
  bool get_audio_embedding(int slot, float* destination) const;

  // Engine log.
  void add_log(const std::string& line);
  std::vector<std::string> get_logs();

  // PCA style offsets.
  bool reblend_tonalis_tokens(const float* weights, int weight_count, const float* offsets, int offset_count);
  // `mean` is not read; `components` holds `count` x 768 floats.
  bool load_pca_data(const float* mean, const float* components, int count);
  bool load_pca_file(const char* path);
  bool is_pca_loaded() const;
  int pca_component_count() const;
  int pca_centroid_count() const;

  // Sampling and guidance settings.
  void set_temperature(float value);
  float get_temperature() const;
  void set_top_k(int value);
  int get_top_k() const;
  void set_cfg_tonalis(float value);
  float get_cfg_tonalis() const;
  void set_cfg_notes(float value);
  float get_cfg_notes() const;
  void set_cfg_drums(float value);
  float get_cfg_drums() const;
  void set_unmask_width(int value);
  int get_unmask_width() const;
  void set_seed_rotation(int value);
  int get_seed_rotation() const;
  void set_drumless(bool value);
  bool get_drumless() const;
  void set_onset_mode(int value);
  int get_onset_mode() const;
  void set_note_on(int note);
  void set_note_off(int note);

  // Embeddings and tokens for the live style.
  bool encode_audio_embedding(const float* samples, size_t count, float* destination);
  bool quantize_tonalis_embedding(const float* embedding, std::vector<int>& tokens);
  bool dequantize_tonalis_tokens(const int* tokens, size_t count, float* destination) const;
  bool has_tonalis_codebooks() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::core
