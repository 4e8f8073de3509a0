/*
 * Formats printf-style messages and hands each to log_line, which writes it with its newline
 * directly to the standard error descriptor.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

namespace tamboril::platform {

void log_line(const std::string& line) {
  std::string out = line;
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    // After a partial write, the loop resumes at the first unwritten byte.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void system_logv(const char* format, va_list args) {
  va_list copy;
  // Formatting consumes a va_list, so the measuring pass uses a copy and args stays usable for the
  // second.
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  // n excludes the terminating null: 511 characters still fit in small, 512 take the heap buffer.
  if (static_cast<size_t>(n) < sizeof small) {
    log_line(std::string(small, static_cast<size_t>(n)));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  log_line(std::string(big.data(), static_cast<size_t>(n)));
}

void system_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  system_logv(format, args);
  va_end(args);
}

}  // namespace tamboril::platform
