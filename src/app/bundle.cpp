/*
 * Locates resources on disk: an environment override wins, otherwise the folder beside the running
 * executable is used.
 */
#include "app/bundle.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tamboril::app {

std::string bundleResourcesPath() {
  if (const char* dir = std::getenv("TAMBORIL_BUNDLE_DIR"); dir && *dir) return dir;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Relative, so it then depends on the working directory.
  if (ec) return "resources";
  return (exe.parent_path() / "resources").string();
}

std::string bundlePathForResource(const std::string& name, const std::string& type, const std::string& folder) {
  std::filesystem::path path = bundleResourcesPath();
  if (!folder.empty()) path /= folder;
  // "index" with type "html" gives "index.html"; an empty type adds no dot.
  path /= type.empty() ? name : name + "." + type;
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) ? path.string() : std::string();
}

}  // namespace tamboril::app
