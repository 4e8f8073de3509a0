#include "app/export_names.h"

#include <glib.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace tamboril::app {

namespace {

constexpr size_t kMaxUtf16Units = 40;
constexpr char kFallbackName[] = "Tamboril";

bool isSeparator(gunichar c) { return c == '/' || c == ':' || c == '\n' || c == '\r' || c == '\t'; }

// White space as the trim takes it (space separators and tabs; no line
// breaks), and the full stop.
bool isTrimmed(gunichar c) { return c == '\t' || c == '.' || g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR; }

size_t utf16Units(gunichar c) { return c > 0xFFFF ? 2 : 1; }

}  // namespace

std::string exportBaseName(const std::string& name) {
  gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
  std::vector<gunichar> chars;
  for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    chars.push_back(isSeparator(c) ? gunichar(' ') : c);
  }
  g_free(valid);

  size_t begin = 0;
  size_t end = chars.size();
  while (begin < end && isTrimmed(chars[begin])) ++begin;
  while (end > begin && isTrimmed(chars[end - 1])) --end;

  size_t total = 0;
  for (size_t i = begin; i < end; ++i) total += utf16Units(chars[i]);
  if (total > kMaxUtf16Units) {
    // The characters that lie wholly within the first 40 units; a character
    // of two units across the limit stays out.
    size_t units = 0;
    size_t cut = begin;
    std::optional<size_t> last_space;
    while (cut < end && units + utf16Units(chars[cut]) <= kMaxUtf16Units) {
      if (chars[cut] == ' ') last_space = cut;
      units += utf16Units(chars[cut]);
      ++cut;
    }
    end = last_space ? *last_space : cut;
  }

  std::string out;
  for (size_t i = begin; i < end; ++i) {
    gchar bytes[6];
    out.append(bytes, static_cast<size_t>(g_unichar_to_utf8(chars[i], bytes)));
  }
  return out.empty() ? std::string(kFallbackName) : out;
}

std::string freeExportFileName(const std::string& folder, const std::string& base) {
  const std::filesystem::path dir(folder);
  std::string name = base + ".wav";
  // Any entry takes its name, a dangling link included. A folder that
  // cannot be looked into offers the first name.
  for (long k = 2;; ++k) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir / name, ec))) break;
    name = base + " " + std::to_string(k) + ".wav";
  }
  return name;
}

}  // namespace tamboril::app
