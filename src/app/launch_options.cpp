/*
 * Turns parsed flags and positional arguments into launch options, and rebuilds the raw argument
 * list with two flags in one fixed form. launchOptionsFor checks the positional count, while
 * normalizedProcessArguments works on the raw list and uses spellsFlag to find what to drop. Both
 * take flag values from LaunchFlags, so the dropped text is not parsed again.
 */
#include "app/launch_options.h"

namespace tamboril::app {

namespace {

// True when `argument` sets the flag `name` (any spelling the flags library
// accepts: one or two dashes, "=value", and "no" in front for a bool).
bool spellsFlag(const std::string& argument, const std::string& name, bool is_bool) {
  std::string_view rest = argument;
  if (rest.rfind("--", 0) == 0) {
    rest.remove_prefix(2);
  } else if (rest.rfind("-", 0) == 0) {
    rest.remove_prefix(1);
  } else {
    return false;
  }
  // "no" goes only when the name follows it, as in "--noskip_model_load".
  if (is_bool && rest.rfind("no", 0) == 0 && rest.substr(2).rfind(name, 0) == 0) rest.remove_prefix(2);
  if (rest.rfind(name, 0) != 0) return false;
  rest.remove_prefix(name.size());
  // The name must end here or at "=", so "--releases_url_x" does not match releases_url.
  return rest.empty() || rest.front() == '=';
}

}  // namespace

std::string usageErrorText() { return std::string("Usage: ") + kProgramUsage + "\n"; }

std::optional<TamborilLaunchOptions> launchOptionsFor(const std::vector<std::string>& positional,
                                                      const LaunchFlags& flags) {
  if (positional.size() != 1 && positional.size() != 3) return std::nullopt;
  TamborilLaunchOptions options = flags.options;
  options.model_dir.clear();
  options.audio_encoder_path.clear();
  if (positional.size() == 3) {
    options.model_dir = positional[1];
    options.audio_encoder_path = positional[2];
  }
  return options;
}

std::vector<std::string> normalizedProcessArguments(const std::vector<std::string>& arguments,
                                                    const LaunchFlags& flags) {
  std::vector<std::string> out;
  if (arguments.empty()) return out;
  out.push_back(arguments[0]);
  // The parsed values go right after the program name, ahead of any "--", so a reader that stops
  // there still sees them.
  if (flags.skip_model_load) out.push_back("--skip_model_load");
  if (!flags.releases_url.empty()) out.push_back("--releases_url=" + flags.releases_url);
  bool positional_only = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (!positional_only) {
      if (a == "--") {
        positional_only = true;
      } else if (spellsFlag(a, "skip_model_load", true)) {
        continue;
      } else if (spellsFlag(a, "releases_url", false)) {
        // "--releases_url URL": the value is the next argument.
        if (a.find('=') == std::string::npos && i + 1 < arguments.size()) ++i;
        continue;
      }
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace tamboril::app
