/*
 * Writes the data to a temporary file in the target's own folder, then renames it over the target.
 * Sharing the folder keeps the rename within one filesystem, where it replaces the target in a
 * single step.
 */
#include "platform/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tamboril::platform {

bool write_file_atomically(const std::string& path, const std::string& data, mode_t mode, std::string* error) {
  const std::filesystem::path target(path);
  auto fail = [&](const std::string& what, const std::string& temporary) {
    // Saved first because unlink and building the message may change errno, which the caller reads
    // afterwards.
    const int saved = errno;
    if (!temporary.empty()) ::unlink(temporary.c_str());
    if (error) *error = what + ": " + std::strerror(saved);
    errno = saved;
    return false;
  };
  // Hidden, so that folder listings never take it for a finished file.
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // Fills in the XXXXXX in place, so `temporary` holds the real name from here on.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail("cannot create a file in " + target.parent_path().string(), "");
  ::fchmod(fd, mode);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns zero sets no errno, so one is supplied.
      if (n == 0) errno = EIO;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return fail("cannot write " + path, temporary);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Must precede the rename, or a crash could leave the target's name on incomplete data.
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return fail("cannot write " + path, temporary);
  }
  if (::close(fd) != 0) return fail("cannot write " + path, temporary);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot replace " + path, temporary);
  return true;
}

}  // namespace tamboril::platform
