#pragma once
// Version texts compared the way people read them: runs of digits by their
// numeric value (compared as digit strings, so any length works), other
// characters one by one; a text that is a prefix of the other is older.

#include <string>

namespace tamboril::library {

// Runs of digits by their numeric value, other characters one by one
// (ASCII letters without regard to case when `fold_case`); a text that is a
// prefix of the other comes first. <0, 0 or >0 like strcmp.
int compareNaturally(const std::string& a, const std::string& b, bool fold_case);

// <0 when a is older than b, 0 when equal, >0 when newer.
inline int compareVersions(const std::string& a, const std::string& b) { return compareNaturally(a, b, false); }
inline bool isNewerVersion(const std::string& a, const std::string& b) { return compareVersions(a, b) > 0; }

}  // namespace tamboril::library
