// Quantisation of style embeddings into tokens and back.
#include <cmath>
#include <cstring>

#include "style/mlx_engine_impl.h"

namespace quillon::core {

// The old codebooks are dropped first, so a failed load leaves none and dequantize_tokens returns
// false. Loading into a local vector keeps a partial read out of the member.
bool MLXEngine::Impl::load_rvq_codebooks(const std::string& path) {
  rvq_codebooks_.clear();
  rvq_codebooks_.shrink_to_fit();
  std::vector<float> books;
  if (!load_rvq_codebooks_file(path, &books)) return false;
  rvq_codebooks_ = std::move(books);
  return true;
}

// Normalises a copy of the embedding, leaving the caller's unchanged, and replaces `tokens` only
// on success.
bool MLXEngine::Impl::quantize_embedding(const float* embedding, std::vector<int>& tokens) {
  if (!quantizer_) return false;
  // Writing, running and reading must stay together, because the model's tensors are shared
  // between calls.
  std::lock_guard<std::mutex> lock(quantizer_mutex_);
  // The model must take 768 floats and give at least 12 int32 codes.
  const TensorInfo& in = quantizer_->input(0);
  if (quantizer_->input_count() < 1 || quantizer_->output_count() < 1 || in.type != kLiteRtElementTypeFloat32 ||
      in.bytes != kStyleEmbeddingSize * sizeof(float)) {
    return false;
  }
  const TensorInfo& out = quantizer_->output(0);
  if (out.type != kLiteRtElementTypeInt32 || out.bytes < kRvqDepth * sizeof(int32_t)) return false;

  std::array<float, kStyleEmbeddingSize> x;
  std::memcpy(x.data(), embedding, sizeof(x));
  double s = 0.0;
  for (float v : x) s += static_cast<double>(v) * static_cast<double>(v);
  if (s > 0.0) {
    const float inv = static_cast<float>(1.0 / std::sqrt(s));
    for (float& v : x) v *= inv;
  }
  if (!quantizer_->write_input(0, x.data(), sizeof(x)) || !quantizer_->run()) return false;
  std::array<int32_t, kRvqDepth> codes;
  if (!quantizer_->read_output(0, codes.data(), sizeof(codes))) return false;
  tokens.assign(codes.begin(), codes.end());
  return true;
}

// Rebuilds an embedding as the sum of one codebook vector per level, without normalising it.
// Tokens beyond the codebook depth are ignored.
bool MLXEngine::Impl::dequantize_tokens(const int* tokens, size_t count, float* out) const {
  if (rvq_codebooks_.empty()) return false;
  std::memset(out, 0, kStyleEmbeddingSize * sizeof(float));
  const size_t levels = count < static_cast<size_t>(kRvqDepth) ? count : kRvqDepth;
  for (size_t level = 0; level < levels; ++level) {
    const int code = tokens[level];
    // A masked token adds nothing, so tokens that are all -1 give a zero vector and true.
    if (code < 0) continue;
    if (code >= kRvqCodebookSize) return false;
    // Books are stored level after level, one vector per code. Level 1, code 3 starts at
    // (kRvqCodebookSize + 3) * 768 floats.
    const float* word =
        rvq_codebooks_.data() + (level * kRvqCodebookSize + static_cast<size_t>(code)) * kStyleEmbeddingSize;
    for (size_t k = 0; k < static_cast<size_t>(kStyleEmbeddingSize); ++k) out[k] += word[k];
  }
  return true;
}

}  // namespace quillon::core
