#pragma once
// Whole-file replacement that never leaves a half-written file: the data goes
// to a hidden temporary file beside the target, is synced, then renamed over
// it.

#include <sys/types.h>

#include <string>

namespace tamboril::platform {

// Writes `data` to `path` atomically, in a folder that must exist; the file
// gets the permission bits `mode`. On failure the target is untouched,
// no temporary file is left, errno tells why and `error` (when given) says
// what failed.
bool write_file_atomically(const std::string& path, const std::string& data, mode_t mode = 0600,
                           std::string* error = nullptr);

}  // namespace tamboril::platform
