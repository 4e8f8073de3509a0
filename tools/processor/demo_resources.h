#pragma once
// The synthetic stand-in style resources of the demo home folder: a
// SentencePiece tokenizer trained here on a few lines of music descriptions,
// and the style engine's five tensor models from the style fixtures (text
// encoder, mapper, audio preprocessor, music encoder, quantizer). They are
// not trained models; they give the style engine something real to run, so
// that text and audio prompts turn into style tokens.

#include <string>

namespace tamboril::demo {

// The files of the style engine's folder, as the shared-resources list names
// them.
inline constexpr const char* kStyleFiles[] = {
    "audio_preprocessor.tflite",          "mapper.tflite", "music_encoder.tflite",
    "pretrained_vector_quantizer.tflite", "spm.model",     "text_encoder.tflite"};

enum class StyleResourcesOutcome { Written, AlreadyComplete, Incomplete };

// Writes every file into `style_dir` (created when missing) unless one of
// them exists already: a complete folder is left as it is, and so is an
// incomplete one (its files may come from a real download). Throws on a
// write or training failure.
StyleResourcesOutcome write_style_resources(const std::string& style_dir);

// Trains the demo tokenizer into `path`; throws on failure.
void train_demo_tokenizer(const std::string& path);

}  // namespace tamboril::demo
