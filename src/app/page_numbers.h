#pragma once
// Single-precision values as the page sees them: the shortest decimal that
// reads back as the same float (1.4f is sent as 1.4, not 1.3999999761581421).

#include <charconv>
#include <cmath>

namespace tamboril::app {

inline double pageFloat(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double out = static_cast<double>(value);
  if (written.ec == std::errc()) std::from_chars(text, written.ptr, out);
  return out;
}

}  // namespace tamboril::app
