/*
 * Checks remote names before they are joined into local paths. The repository-path check strips
 * the expected folder and passes the rest to the component check.
 */
#include "library/model_names.h"

namespace tamboril::library {

namespace {

bool has_control(const std::string& s) {
  // Read as unsigned, UTF-8 bytes from 0x80 up are not mistaken for values below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool isAcceptableModelName(const std::string& name, const std::string& prefix) {
  if (name.empty() || name[0] == '.') return false;
  if (name.find('/') != std::string::npos || has_control(name)) return false;
  return name.compare(0, prefix.size(), prefix) == 0;
}

bool isSafePathComponent(const std::string& component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.find('/') != std::string::npos || component.find('\\') != std::string::npos) return false;
  return !has_control(component);
}

std::optional<std::string> modelFileComponent(const std::string& repo_path, const std::string& model) {
  // For model "m", "models/m/a.bin" gives "a.bin", while "models/m/sub/a.bin" leaves "sub/a.bin",
  // which is refused for its slash.
  const std::string folder = "models/" + model + "/";
  if (model.empty() || repo_path.compare(0, folder.size(), folder) != 0) return std::nullopt;
  std::string file = repo_path.substr(folder.size());
  if (!isSafePathComponent(file)) return std::nullopt;
  return file;
}

}  // namespace tamboril::library
