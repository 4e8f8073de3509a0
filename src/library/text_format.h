#pragma once
// Text helpers of the model library: the three URL escapers, the middle
// abbreviation of names in progress texts, the byte-count text and the
// case-insensitive name order.

#include <cstdint>
#include <string>
#include <vector>

namespace tamboril::library {

// Percent-escaping with the characters allowed in a URL path ("/" kept,
// space -> %20), in a URL host ("/" -> %2F) and in a URL query value.
// Every byte outside the set, non-ASCII included, becomes %XX (upper case).
std::string escapePath(const std::string& text);
std::string escapeHost(const std::string& text);
std::string escapeQueryValue(const std::string& text);

// Shortens `text` in the middle when it is longer than `max_length` UTF-16
// units: the first k units, "...", the last k units, with k = max/2 - 2.
// Cuts fall on character boundaries only (a character of two units that
// would be split is left out); invalid UTF-8 bytes count as U+FFFD.
std::string stringByAbbreviatingWithMaxLength(const std::string& text, size_t max_length);

// The byte-count text in decimal units ("1.5 MB", "40 bytes").
std::string byteCountText(int64_t bytes);

// True when `data` is valid UTF-8.
bool isValidUtf8(const std::string& data);

// Case-insensitive order (ASCII letters folded), byte order breaking ties.
bool caseInsensitiveLess(const std::string& a, const std::string& b);
void sortCaseInsensitive(std::vector<std::string>& names);

// Fills the first "%ld" of `format` with `status` and the first "%s" with `text`.
std::string formatStatusText(const std::string& format, long status, const std::string& text);

// The last "/"-separated component of a path; trailing "/" are ignored.
std::string lastPathComponent(const std::string& path);

}  // namespace tamboril::library
