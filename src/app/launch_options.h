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

// The command-line flags as the flags library parsed them: the twelve that
// become launch options (in `options`, whose positional fields stay empty),
// and the two read from the process arguments.
struct LaunchFlags {
  TamborilLaunchOptions options;
  bool skip_model_load = false;
  std::string releases_url;
};

// "Usage: <usage>\n", written to standard error on a usage error.
std::string usageErrorText();

// `positional` holds the program name first, then the positional arguments.
// One element: no model folder or encoder; three: the model folder and the
// encoder, verbatim. Any other count is a usage error (nothing). The flags'
// values are kept as they are; an unset flag stays unset.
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
