#pragma once
// The processor's configuration: a plain value record. The controller keeps
// its own copy and hands one to every restart.

#include <string>

namespace tamboril {

struct ProcessorConfig {
  std::string model_dir;           // model folder
  std::string audio_encoder_path;  // audio encoder function file
  std::string resources_dir;       // shared resources for the style engine
  bool has_cfg = true;             // the model is guided
  int virtual_capacity = 6144;     // playback cushion in samples
  std::string input_file_path;     // replaces live input when not empty
  float loopback_gain = 1.25f;     // carried through; the processor does not read it
  bool loopback_tokens = false;    // feed the model's own tokens back as audio tokens
  bool distilled = false;
  bool dad_alpha = false;
  bool role_conditioning = false;  // set by init from the model's conditioning size
};

}  // namespace tamboril
