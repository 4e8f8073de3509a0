#pragma once
// What the command line asks of this run: the positional model folder and
// audio encoder, and the flags that override parameters and configuration.
// A plain value record, built by main and copied into the controller.

#include <optional>
#include <string>

namespace tamboril::app {

struct TamborilLaunchOptions {
  std::string model_dir;
  std::string audio_encoder_path;
  std::string input_file;
  std::optional<float> temperature;
  std::optional<int> top_k;
  std::optional<float> cfg_tonalis;
  std::optional<float> cfg_audio;
  std::optional<float> io_offset_frames;
  std::optional<int> virtual_capacity;
  std::optional<float> loopback_gain;
  std::optional<bool> loopback_tokens;
  std::optional<bool> cfg;
  std::optional<bool> distilled;
  std::optional<bool> dad_alpha;
};

}  // namespace tamboril::app
