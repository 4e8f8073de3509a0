#pragma once
// The application's bundle: the folder of resources the build installs beside
// the executable (the page in "ui", factory presets in "presets", demo clips
// in "demo"). The environment variable TAMBORIL_BUNDLE_DIR points elsewhere
// (tests).

#include <string>

namespace tamboril::app {

// The bundle's resources folder.
std::string bundleResourcesPath();

// The path of `folder`/`name`.`type` in the bundle, or "" when that file does
// not exist.
std::string bundlePathForResource(const std::string& name, const std::string& type, const std::string& folder);

}  // namespace tamboril::app
