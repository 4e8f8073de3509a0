/*
 * Orders two texts by walking them in step, taking each run of digits as one number, so that 1.10
 * comes after 1.9.
 */
#include "library/version_compare.h"

namespace tamboril::library {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
unsigned char folded(char c, bool fold_case) {
  const auto u = static_cast<unsigned char>(c);
  return fold_case && u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

}  // namespace

int compareNaturally(const std::string& a, const std::string& b, bool fold_case) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && is_digit(a[ei])) ++ei;
      while (ej < b.size() && is_digit(b[ej])) ++ej;
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;  // leading zeros carry no value
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // Without leading zeros the longer run is the larger number, and equal lengths compare as
      // text: 010 beats 9 by two digits to one. Nothing is converted, so nothing overflows.
      size_t li = ei - si, lj = ej - sj;
      if (li != lj) return li < lj ? -1 : 1;
      int c = a.compare(si, li, b, sj, lj);
      if (c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const unsigned char ca = folded(a[i], fold_case), cb = folded(b[j], fold_case);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace tamboril::library
