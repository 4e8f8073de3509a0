/*
 * Text helpers that work on raw bytes, except for the abbreviation, which decodes UTF-8 to code
 * points, measures them in UTF-16 units and encodes the kept ones again. The three URL escapers
 * share one routine and differ only in the punctuation they let through. No state is kept between
 * calls.
 */
#include "library/text_format.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tamboril::library {

namespace {

std::string escape_with(const std::string& text, const char* allowed) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // strchr also finds the terminating NUL of the allowed set, so zero must be excluded for a NUL
    // byte to be escaped as %00.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c != 0 && c < 0x80 && std::strchr(allowed, c) != nullptr);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half of the byte comes first: 0xE9 becomes "%E9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Decodes UTF-8 leniently: each invalid byte yields U+FFFD.
std::vector<uint32_t> decode_utf8(const std::string& s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    // Stays 0 for a byte that cannot begin a character, such as a stray continuation byte, which
    // marks it invalid below.
    size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    }
    // The bound keeps the loop from reading past the end when the text stops in the middle of a
    // character.
    bool ok = len > 0 && i + len <= n;
    for (size_t j = 1; ok && j < len; ++j) {
      unsigned char cc = static_cast<unsigned char>(s[i + j]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Indexed by length, the smallest code point that needs that many bytes. The bytes C0 80
      // decode to 0, which is below 0x80, so this overlong form is refused, as are surrogates and
      // values past the Unicode limit.
      static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so a valid character after a broken lead byte survives: E2 41
      // gives U+FFFD and then "A".
      i += 1;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// Expects a code point of at most 0x10FFFF that is no surrogate, which is all decode_utf8
// produces; nothing is checked here.
void encode_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Code points from 0x10000 up take a surrogate pair in UTF-16.
size_t utf16_units(uint32_t cp) { return cp >= 0x10000 ? 2 : 1; }

}  // namespace

std::string escapePath(const std::string& text) { return escape_with(text, "!$&'()*+,-./:;=@_~"); }
std::string escapeHost(const std::string& text) { return escape_with(text, "!$&'()*+,-.:;=[]_~"); }
// The query set without the characters that would end or split a value.
std::string escapeQueryValue(const std::string& text) { return escape_with(text, "!$'()*,-./:;?@_~"); }

std::string stringByAbbreviatingWithMaxLength(const std::string& text, size_t max_length) {
  std::vector<uint32_t> cps = decode_utf8(text);
  size_t total = 0;
  for (uint32_t cp : cps) total += utf16_units(cp);
  // Text that fits is returned as it came, with invalid bytes untouched; they become U+FFFD only
  // when the text is shortened.
  if (total <= max_length) return text;
  // A limit of 20 gives k = 8, so at most 8 + 3 + 8 = 19 units. The test avoids unsigned
  // wraparound for limits below 4; for limits up to 5, k is 0 and only "..." remains.
  size_t k = max_length / 2 >= 2 ? max_length / 2 - 2 : 0;
  size_t head_count = 0, head_units = 0;
  while (head_count < cps.size() && head_units + utf16_units(cps[head_count]) <= k) {
    head_units += utf16_units(cps[head_count]);
    ++head_count;
  }
  size_t tail_start = cps.size(), tail_units = 0;
  // Stopping at head_count means no character can be written twice.
  while (tail_start > head_count && tail_units + utf16_units(cps[tail_start - 1]) <= k) {
    tail_units += utf16_units(cps[tail_start - 1]);
    --tail_start;
  }
  std::string out;
  for (size_t i = 0; i < head_count; ++i) encode_utf8(cps[i], out);
  out += "...";
  for (size_t i = tail_start; i < cps.size(); ++i) encode_utf8(cps[i], out);
  return out;
}

std::string byteCountText(int64_t bytes) {
  // A negative count is shown as zero, since the unsigned cast would turn it into a huge number.
  // GLib allocates the text, so it is copied and then freed.
  gchar* text = g_format_size(static_cast<guint64>(bytes < 0 ? 0 : bytes));
  std::string raw = text ? text : "";
  g_free(text);
  // GLib separates number and unit with a no-break space; the text uses a plain one.
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // C2 A0 is the UTF-8 form of the no-break space; both bytes are consumed for the one space
    // written.
    if (raw[i] == '\xC2' && i + 1 < raw.size() && raw[i + 1] == '\xA0') {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

bool isValidUtf8(const std::string& data) { return g_utf8_validate_len(data.data(), data.size(), nullptr); }

bool caseInsensitiveLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return ca < cb;
  }
  // Reached when the folded texts agree over the shorter length: a prefix sorts first. Equal
  // lengths fall to byte order, so "Ab" precedes "ab" and only identical names compare as equal,
  // which keeps the sorted order definite.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

void sortCaseInsensitive(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), caseInsensitiveLess);
}

std::string formatStatusText(const std::string& format, long status, const std::string& text) {
  char number[32];
  std::snprintf(number, sizeof number, "%ld", status);
  std::string out = format;
  // Plain replacement instead of printf formatting leaves percent signs in a server's answer
  // harmless to the format. The text goes in last and is not searched again, so a "%s" inside it
  // stays as it is.
  size_t at = out.find("%ld");
  if (at != std::string::npos) out.replace(at, 3, number);
  at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, text);
  return out;
}

std::string lastPathComponent(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names b
  std::string trimmed = path.substr(0, end);
  // The trimming loop keeps one slash for a path made of slashes only; without this case the root
  // would yield an empty name.
  if (trimmed == "/") return trimmed;
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace tamboril::library
