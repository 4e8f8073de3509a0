#pragma once
// The "system log" of the application: one line per call on standard error.
// Lines are written whole (one write per line) so threads do not interleave.

#include <cstdarg>
#include <string>

namespace tamboril::platform {

// printf-style; a newline is appended.
void system_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void system_logv(const char* format, va_list args);

// Writes `line` plus a newline to standard error in one call.
void log_line(const std::string& line);

}  // namespace tamboril::platform
