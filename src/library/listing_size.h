#pragma once
// The byte count a listing gives for a file (the hub's "size" number, the
// object store's "size" text), checked before it is converted: a count that
// is negative, fractional, not a number or too large for a 64-bit integer is
// refused rather than converted.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace tamboril::library {

// 0 when `item` has no "size" (the size is unknown); nothing when the size
// is there but is no valid byte count.
std::optional<int64_t> listedFileSize(const nlohmann::json& item);

}  // namespace tamboril::library
