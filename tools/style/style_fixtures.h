// Recipes of the style engine's tensor-model fixtures: real .tflite files that
// the LiteRT runtime runs, built with TfliteBuilder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tamboril::fixtures {

inline constexpr int kRvqLevels = 12;
inline constexpr int kRvqCodes = 1024;
inline constexpr int kEmbeddingSize = 768;
inline constexpr int kTextLength = 128;
inline constexpr int kAudioWindow = 160000;
inline constexpr int kAudioFeatures = 1600;

// Whether a model's file declares its batch dimension free (-1 in the shape
// signature; the static shape keeps 1), as converters write it by default.
enum class Batch { Static, Dynamic };

// Deterministic codebooks: `levels` x 1024 x 768 floats, level-major, with a
// scale that shrinks level by level.
std::vector<float> make_codebooks(uint32_t seed, int levels = kRvqLevels);

struct QuantizerOptions {
  uint32_t seed = 1;
  int levels = kRvqLevels;
  // Include the arg-min / gather / subtract chain so the model runs; without it
  // the file holds only the fully connected layers (enough for extraction).
  bool runnable = true;
  bool deprecated_only_fc = false;  // operator code carries only the old byte field
  int bad_bias_level = -1;          // bias of row 7 off by 0.05 % at this level
  int wrong_shape_level = -1;       // weights 1024 x 767 at this level
  int wrong_type_level = -1;        // weights typed INT32 at this level
  int short_bias_level = -1;        // bias of 1023 floats at this level
  bool bad_opcode_index = false;    // a trailing operator whose code index is out of range
  Batch batch = Batch::Static;
};

// The residual vector quantiser: input f32 [1,768] -> output int32 [12].
std::vector<uint8_t> make_quantizer(const QuantizerOptions& options);

enum class TextEncoderVariant {
  Normal,              // inputs: ids int32 [1,128], mask f32 [1,128]
  ReversedInputs,      // inputs: mask, ids
  SignatureReordered,  // subgraph order ids, mask; the signature lists mask first
  ExtraInput,          // inputs: extra int32 [1,128] (ignored), mask, ids
};

// Output f32 [1,768]: out[k] = ids[k], out[128+k] = mask[k], out[256..767] = 1.
std::vector<uint8_t> make_text_encoder(TextEncoderVariant variant = TextEncoderVariant::Normal,
                                       Batch batch = Batch::Static);
// out = emb + noise, inputs f32 [1,size] x 2; with one input, out = emb + 1.
std::vector<uint8_t> make_mapper(int inputs = 2, int size = kEmbeddingSize, Batch batch = Batch::Static);
// Text encoder with ids int32 [1,length] and mask f32 [1,length] -> f32
// [1,out_size]: out[k] = ids[k], out[length+k] = mask[k] where they fit, 1 elsewhere.
std::vector<uint8_t> make_sized_text_encoder(int length, int out_size);
// Mapper whose inputs are right (f32 [1,768] x 2) and whose output is f32
// [1,out_size]: the first out_size values of emb + noise.
std::vector<uint8_t> make_mapper_with_output(int out_size);
// f32 [1,160000] -> f32 [1,1600] (the mean-free projection of 100 blocks).
std::vector<uint8_t> make_audio_preprocessor(Batch batch = Batch::Static);
// f32 [1,1600] -> f32 [1,out_size].
std::vector<uint8_t> make_music_encoder(int out_size = kEmbeddingSize, Batch batch = Batch::Static);

// Small models for runtime tests.
// y [1,3] = W x + b with W = [[1,2,3,4],[0,1,0,-1],[0.5,0.5,0.5,0.5]], b = [10,20,30], x f32 [1,4].
std::vector<uint8_t> make_affine_model(Batch batch = Batch::Static);
// out = a - b over f32 [1,4]; subgraph inputs (a, b); the signature lists b
// (as "alpha") before a (as "beta").
std::vector<uint8_t> make_difference_model(bool with_signature);

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void write_floats(const std::string& path, const std::vector<float>& values);

// Writes the five tensor models into `dir` (which must exist); `with_optional`
// false writes only the text encoder and the quantizer.
void write_style_models(const std::string& dir, bool with_optional, uint32_t seed = 1, Batch batch = Batch::Static);

}  // namespace tamboril::fixtures
