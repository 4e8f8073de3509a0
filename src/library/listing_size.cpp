/*
 * Turns the size entry of a listing into a signed 64-bit count by branching on the JSON type it
 * arrived as. Each branch checks the range before its cast, and types other than numbers and text
 * are refused.
 */
#include "library/listing_size.h"

#include <cmath>
#include <limits>
#include <string>

namespace tamboril::library {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::optional<int64_t> from_text(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;  // 19 digits reach past the 64-bit limit
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // With at most 19 digits the value cannot pass 9999999999999999999, which fits 64 unsigned
    // bits, so the sum cannot wrap and one limit check after the loop is enough.
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > static_cast<uint64_t>(kMax)) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

std::optional<int64_t> listedFileSize(const nlohmann::json& item) {
  if (!item.is_object()) return 0;
  auto it = item.find("size");
  if (it == item.end()) return 0;
  const nlohmann::json& size = *it;
  // The integer test below is also true for unsigned values, so this branch must come first or a
  // count above kMax would be read as a signed number.
  if (size.is_number_unsigned()) {
    const uint64_t v = size.get<uint64_t>();
    if (v > static_cast<uint64_t>(kMax)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (size.is_number_integer()) {
    const int64_t v = size.get<int64_t>();
    if (v < 0) return std::nullopt;
    return v;
  }
  if (size.is_number_float()) {
    // Whole, finite, not negative and below 2^63 before any conversion.
    const double v = size.get<double>();
    if (!std::isfinite(v) || v < 0.0 || v >= 9223372036854775808.0 || std::floor(v) != v) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (size.is_string()) return from_text(size.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace tamboril::library
