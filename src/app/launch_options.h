#pragma once
// From the parsed command line to what the application runs with: the
// positional rule, the launch options record, and the argument list that the
// controller and the update check read.

#include <optional>
#include <string>
#include <vector>

#include "app/tamboril_launch_options.h"

namespace tamboril::app {

inline constexpr char kProgramUsage[] = "tamboril [flags] [<model_dir> <audio_encoder.mlxfn>]";

// The command-line flags as the flags library parsed them.
struct LaunchFlags {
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
  bool skip_model_load = false;
  std::string releases_url;
};

// "Usage: <usage>\n", written to standard error on a usage error.
std::string usageErrorText();

// `positional` holds the program name first, then the positional arguments.
// One element: no model folder or encoder; three: the model folder and the
// encoder, verbatim. Any other count is a usage error (nothing). The flags
// are copied field by field; an unset flag stays unset.
std::optional<TamborilLaunchOptions> launchOptionsFor(const std::vector<std::string>& positional,
                                                      const LaunchFlags& flags);

// The process arguments as the controller and the update check read them:
// `arguments` (program name first) with every spelling of
// --skip_model_load and --releases_url taken out, then the parsed values put
// back in one form: "--skip_model_load" when set, "--releases_url=<url>"
// when not empty. So a flag written in any form the flags library accepts
// (with "=true", with a separate value, from a flag file) has its effect.
// Arguments after "--" are positional and left alone.
std::vector<std::string> normalizedProcessArguments(const std::vector<std::string>& arguments,
                                                    const LaunchFlags& flags);

}  // namespace tamboril::app
