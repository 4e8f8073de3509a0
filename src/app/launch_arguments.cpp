/*
 * Scans the arguments once from left to right, overwriting a single result that starts as false,
 * so an absent flag reads as false.
 */
#include "app/launch_arguments.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace tamboril::app {

namespace {

std::optional<bool> parseBool(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  if (value == "true" || value == "t" || value == "yes" || value == "y" || value == "1") return true;
  if (value == "false" || value == "f" || value == "no" || value == "n" || value == "0") return false;
  return std::nullopt;
}

}  // namespace

bool booleanFlagValue(const std::vector<std::string>& arguments, const std::string& name) {
  bool value = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") break;
    // A lone "-" or an empty argument stops here, so argument[1] exists below.
    if (argument.size() < 2 || argument[0] != '-') continue;
    std::string flag = argument.substr(argument[1] == '-' ? 2 : 1);
    if (flag == name) {
      value = true;
    } else if (flag == "no" + name) {
      value = false;
    } else if (flag.compare(0, name.size() + 1, name + "=") == 0) {
      // Text that parseBool does not know, as in "--name=maybe", leaves the value set by earlier
      // arguments in place.
      if (auto parsed = parseBool(flag.substr(name.size() + 1))) value = *parsed;
    }
  }
  return value;
}

}  // namespace tamboril::app
