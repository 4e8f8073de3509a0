// Prompt encoding: a text through the tokenizer, the text encoder and the
// mapper; an audio clip through the audio preprocessor and the music encoder.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iostream>

#include <sentencepiece_processor.h>

#include "style/mlx_engine_impl.h"
#include "style/numpy_random_state.h"

namespace quillon::core {

namespace {

constexpr size_t kTextPositions = 128;
// Bytes of one style embedding, and the unit of each embedding size check and copy below.
constexpr size_t kEmbeddingBytes = kStyleEmbeddingSize * sizeof(float);

}  // namespace

// Scales the vector to length 1 in place. The squares are summed in double to limit rounding over
// the many terms. Squares summing to 25 give a factor of 0.2, so 3 and 4 become 0.6 and 0.8.
void MLXEngine::Impl::normalize_embedding(float* values) {
  double s = 0.0;
  for (int k = 0; k < kStyleEmbeddingSize; ++k) {
    s += static_cast<double>(values[k]) * static_cast<double>(values[k]);
  }
  // A zero vector has no direction and would divide by zero, so it stays as it is.
  if (s <= 0.0) return;
  const float inv = static_cast<float>(1.0 / std::sqrt(s));
  for (int k = 0; k < kStyleEmbeddingSize; ++k) values[k] *= inv;
}

// Returns false until both the tokenizer and the text encoder are present. On failure `out` is
// untouched, because the result is gathered in a local array first.
bool MLXEngine::Impl::encode_single_prompt(const std::string& text, float* out) {
  if (!sp_processor_ || !text_encoder_) return false;

  std::string lowered = text;
  // Lower-casing here matches the worker's cache key, which is also lower-cased. Texts that differ
  // only in case can therefore share one cache entry.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<int> pieces;
  (void)sp_processor_->Encode(lowered, &pieces);
  // Id 1 goes ahead of the text and takes one of the 128 positions, so at most 127 pieces of the
  // text reach the model; the rest is cut.
  pieces.insert(pieces.begin(), 1);

  std::array<int32_t, kTextPositions> ids{};
  // The mask marks padding, not text: 0 for a used position, 1 for an unused one. Five pieces plus
  // the leading id give zeros at 0 to 5 and ones at 6 to 127.
  std::array<float, kTextPositions> mask;
  mask.fill(1.0f);
  const size_t used = std::min(pieces.size(), kTextPositions);
  for (size_t k = 0; k < used; ++k) {
    ids[k] = pieces[k];
    mask[k] = 0.0f;
  }

  // The last int32 input takes the ids, the last float32 input the mask.
  TensorModel& model = *text_encoder_;
  int ids_input = -1, mask_input = -1;
  for (size_t i = 0; i < model.input_count(); ++i) {
    if (model.input(i).type == kLiteRtElementTypeInt32) ids_input = static_cast<int>(i);
    if (model.input(i).type == kLiteRtElementTypeFloat32) mask_input = static_cast<int>(i);
  }
  // A tensor shorter than 128 positions cannot take the text; a longer one is
  // filled from the front and zero after.
  auto write = [&model](int index, const void* data, size_t bytes) {
    // A model without such an input is not an error; that input is just not written.
    if (index < 0) return true;
    const size_t size = model.input(static_cast<size_t>(index)).bytes;
    if (size < bytes) return false;
    std::vector<uint8_t> buffer(size, 0);
    std::memcpy(buffer.data(), data, bytes);
    return model.write_input(static_cast<size_t>(index), buffer.data(), size);
  };
  if (!write(ids_input, ids.data(), sizeof(ids)) || !write(mask_input, mask.data(), sizeof(mask))) {
    return false;
  }
  if (!model.run()) return false;
  // A longer output is accepted here and only its first embedding is read.
  if (model.output_count() < 1 || model.output(0).bytes < kEmbeddingBytes) return false;
  std::array<float, kStyleEmbeddingSize> embedding;
  if (!model.read_output(0, embedding.data(), kEmbeddingBytes)) return false;

  std::memcpy(out, embedding.data(), kEmbeddingBytes);
  // apply_mapper normalises its own result and leaves `out` alone when it returns false, so the
  // plain embedding is normalised here. Either way the caller gets a normalised vector.
  if (!apply_mapper(out)) normalize_embedding(out);
  return true;
}

// Replaces the embedding by the mapper's output. False means the embedding is unchanged, whether
// the mapper is off, absent or failed, so the caller can go on with the plain one.
bool MLXEngine::Impl::apply_mapper(float* embedding) {
  if (!use_tonalis_mapper_.load() || !mapper_) return false;
  TensorModel& mapper = *mapper_;
  if (mapper.input_count() < 2) {
    add_log("[MLXEngine] Mapper expects 2 inputs (embedding, noise); skipping mapper.");
    return false;
  }
  if (mapper.input(0).bytes != kEmbeddingBytes || mapper.input(1).bytes != kEmbeddingBytes) {
    add_log("[MLXEngine] Unexpected mapper input size; skipping mapper.");
    return false;
  }

  // The same noise on every call: a fresh generator seeded with 0.
  detail::NumpyRandomState random(0);
  std::vector<float> noise(kStyleEmbeddingSize);
  for (float& v : noise) v = static_cast<float>(random.next_gauss());

  if (!mapper.write_input(0, embedding, kEmbeddingBytes) || !mapper.write_input(1, noise.data(), kEmbeddingBytes) ||
      !mapper.run()) {
    add_log("[MLXEngine] Mapper invoke failed; skipping mapper.");
    return false;
  }
  std::array<float, kStyleEmbeddingSize> mapped;
  if (mapper.output_count() < 1 || mapper.output(0).bytes != kEmbeddingBytes ||
      !mapper.read_output(0, mapped.data(), kEmbeddingBytes)) {
    add_log("[MLXEngine] Unexpected mapper output size; skipping mapper.");
    return false;
  }
  std::memcpy(embedding, mapped.data(), kEmbeddingBytes);
  normalize_embedding(embedding);
  return true;
}

// Returns 0 or a negative code for the step that failed: -1 models absent, -5 empty clip, -6
// preprocessor input, -2 preprocessor run or output, -3 encoder, -4 wrong embedding size. The
// worker shows the code in the slot's label, such as "Err: -5".
int MLXEngine::Impl::encode_audio_prompt(const std::vector<float>& samples, float* out) {
  if (!audio_preprocessor_ || !music_encoder_) return -1;
  if (samples.empty()) return -5;
  // Held over both models, since the worker and callers of encode_audio_embedding share their
  // tensors; a second clip in between would overwrite the first one's input or features.
  std::lock_guard<std::mutex> lock(audio_model_mutex_);
  TensorModel& pre = *audio_preprocessor_;
  TensorModel& enc = *music_encoder_;

  // The clip is zero-padded or cut to the preprocessor's input.
  if (pre.input_count() < 1) return -6;
  std::vector<uint8_t> input(pre.input(0).bytes, 0);
  std::memcpy(input.data(), samples.data(), std::min(input.size(), samples.size() * sizeof(float)));
  if (!pre.write_input(0, input.data(), input.size())) return -6;

  add_log("[Quillon] Invoking audio preprocessor...");
  if (!pre.run()) return -2;
  add_log("[Quillon] Audio preprocessor done.");
  if (pre.output_count() < 1) return -2;

  if (enc.input_count() < 1) return -3;
  std::vector<uint8_t> features(enc.input(0).bytes, 0);
  // Features are fitted like the clip: cut to the encoder's input, or followed by the zeros
  // already in the buffer.
  const size_t copied = std::min(features.size(), pre.output(0).bytes);
  if (!pre.read_output(0, features.data(), copied)) return -2;
  if (!enc.write_input(0, features.data(), features.size())) return -3;

  add_log("[Quillon] Invoking music encoder...");
  if (!enc.run()) return -3;
  add_log("[Quillon] Music encoder done.");
  if (enc.output_count() < 1) return -3;
  const size_t out_bytes = enc.output(0).bytes;
  if (out_bytes != kEmbeddingBytes) {
    std::cerr << "[MLXEngine] Unexpected music_encoder output size: " << out_bytes << " bytes, expected "
              << kEmbeddingBytes << std::endl;
    return -4;
  }
  std::array<float, kStyleEmbeddingSize> embedding;
  if (!enc.read_output(0, embedding.data(), kEmbeddingBytes)) return -3;
  std::memcpy(out, embedding.data(), kEmbeddingBytes);
  normalize_embedding(out);
  return 0;
}

// Encodes on the calling thread and touches no prompt slot. The detailed error code is reduced to
// true or false.
bool MLXEngine::encode_audio_embedding(const float* samples, size_t count, float* destination) {
  if (!samples || count == 0 || !destination) return false;
  std::vector<float> clip(samples, samples + count);
  return impl_->encode_audio_prompt(clip, destination) == 0;
}

}  // namespace quillon::core
