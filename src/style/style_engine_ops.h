// The style-token engine operations that the live style mixer relies on,
// behind a small interface, and its binding to the real engine.
#pragma once

#include <cstddef>
#include <vector>

#include "style/mlx_engine.h"

namespace tamboril {

class StyleEngineOps {
 public:
  virtual ~StyleEngineOps() = default;
  // 160,000 samples of 16 kHz mono in, 768 floats of unit length out.
  virtual bool encode_audio_embedding(const float* samples, size_t count, float* embedding) = 0;
  // A 768-float unit vector in, 12 style tokens out.
  virtual bool quantize_tonalis_embedding(const float* embedding, std::vector<int>& tokens) = 0;
  // The sum of the codebook vectors of the codes >= 0, into 768 floats.
  virtual bool dequantize_tonalis_tokens(const int* tokens, size_t count, float* embedding) const = 0;
};

// Forwards to a style-token engine that it does not own.
class MLXEngineStyleOps final : public StyleEngineOps {
 public:
  explicit MLXEngineStyleOps(quillon::core::MLXEngine& engine) : engine_(&engine) {}

  quillon::core::MLXEngine* engine() const { return engine_; }

  bool encode_audio_embedding(const float* samples, size_t count, float* embedding) override {
    return engine_->encode_audio_embedding(samples, count, embedding);
  }
  bool quantize_tonalis_embedding(const float* embedding, std::vector<int>& tokens) override {
    return engine_->quantize_tonalis_embedding(embedding, tokens);
  }
  bool dequantize_tonalis_tokens(const int* tokens, size_t count, float* embedding) const override {
    return engine_->dequantize_tonalis_tokens(tokens, count, embedding);
  }

 private:
  quillon::core::MLXEngine* engine_;
};

}  // namespace tamboril
