#pragma once
// The rules by which remote names and page names may become local paths.

#include <optional>
#include <string>

namespace tamboril::library {

// A model name as accepted from the page or a remote listing: not empty, no
// "/", not beginning with ".", no control character, and beginning with the
// profile's prefix.
bool isAcceptableModelName(const std::string& name, const std::string& prefix);

// One safe path component: not empty, not "." or "..", and no "/", "\",
// NUL or other control character.
bool isSafePathComponent(const std::string& component);

// For a repository path of the form "models/<model>/<file>" with a safe
// file component, the file component; otherwise nothing.
std::optional<std::string> modelFileComponent(const std::string& repo_path, const std::string& model);

}  // namespace tamboril::library
