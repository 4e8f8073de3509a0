// The raw token override of a text prompt: "tonalis:" and comma-separated numbers.
#pragma once

#include <string>
#include <vector>

namespace quillon::core {

inline constexpr const char* kTonalisOverridePrefix = "tonalis:";

// Reads the comma-separated numbers after the prefix into `values`. Pieces are
// trimmed of blanks, tabs and line ends; empty pieces are skipped; each is
// read as a base-10 int (trailing characters ignored). Returns false when a
// piece holds no number or one outside the int range; `values` then holds
// the numbers read before it.
bool parse_tonalis_override(const std::string& rest, std::vector<int>* values);

}  // namespace quillon::core
