/*
 * Keeps the settings as one JSON object in memory and mirrors it to a file. The constructor reads
 * the file once through from_file_form; each set, and each remove that erases a key, writes the
 * whole object back through to_file_form. The typed setters go through set(), and the typed
 * getters work on the copy that get() hands them. mutex_ guards values_ in these calls and stays
 * held during the write, so changes reach the disk in order. load() takes no lock because only the
 * constructor calls it.
 */
#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/log.h"

namespace tamboril::platform {

namespace fs = std::filesystem;

namespace {

// A JSON file holds UTF-8 text only, but a setting may hold any bytes: a
// folder name on Linux is a byte string. A text that is not valid UTF-8 is
// written as kBytesMarker followed by the text with every byte outside a
// valid UTF-8 sequence, and every '%', as %XX (so the rest stays readable);
// reading the file restores the original bytes. The marker begins with a NUL
// character, which typed text never holds; a text that itself begins with NUL
// is escaped too, so every stored form reads back as exactly what was set.
// Keys are treated like values.
constexpr std::string_view kBytesMarker{"\0bytes:", 7};

// Length of the valid UTF-8 sequence at s[i] (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  // 0xC0 and 0xC1 could only start overlong forms, so the range begins at 0xC2; they end in the
  // return 0 below, as do stray continuation bytes 0x80 to 0xBF.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // After 0xE0, a second byte below 0xA0 would encode a value under U+0800, which fits in two
    // bytes; after 0xED, one above 0x9F would encode a surrogate.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. This test must come before the reads of
  // the following bytes.
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool needs_escape(std::string_view s) {
  if (!s.empty() && s[0] == '\0') return true;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

// Example: the three bytes 'a', '%', 0xFF fail the UTF-8 test at 0xFF, so the result is the marker
// followed by a%25%FF.
std::string escape_text(std::string_view s) {
  if (!needs_escape(s)) return std::string(s);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(kBytesMarker);
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    if (n > 0 && s[i] != '%' && s[i] != '\0') {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
    // Only one byte is consumed, so the next is tested as a possible start and a valid sequence
    // right after a stray byte stays readable.
    ++i;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string unescape_text(const std::string& s) {
  if (s.compare(0, kBytesMarker.size(), kBytesMarker) != 0) return s;
  std::string out;
  for (size_t i = kBytesMarker.size(); i < s.size(); ++i) {
    // Both digits must lie inside the text; a '%' without two hex digits after it is kept
    // literally. %FF gives 15 * 16 + 15 = 255.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The file's form of a value: every text, keys included, escaped as needed.
nlohmann::json to_file_form(const nlohmann::json& v) {
  if (v.is_string()) return escape_text(v.get_ref<const std::string&>());
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(to_file_form(item));
    return out;
  }
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[escape_text(it.key())] = to_file_form(it.value());
    return out;
  }
  return v;
}

nlohmann::json from_file_form(const nlohmann::json& v) {
  if (v.is_string()) return unescape_text(v.get_ref<const std::string&>());
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(from_file_form(item));
    return out;
  }
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[unescape_text(it.key())] = from_file_form(it.value());
    return out;
  }
  return v;
}

}  // namespace

std::string Settings::default_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/tamboril";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.config/tamboril";
}

// The local static is set up once, on the first call, even with several threads calling. The
// object is never deleted, so the reference stays valid while other statics are destroyed at exit.
Settings& Settings::standard() {
  static Settings* settings = new Settings(default_folder() + "/settings.json");
  return *settings;
}

Settings::Settings(std::string file_path) : path_(std::move(file_path)) { load(); }

void Settings::load() {
  std::error_code ec;
  // A missing file is no error: values_ stays the empty object from its initialiser and saving
  // stays enabled.
  if (!fs::exists(path_, ec)) return;
  std::ifstream in(path_, std::ios::binary);
  std::stringstream buffer;
  bool read_ok = false;
  if (in) {
    buffer << in.rdbuf();
    read_ok = !in.bad();
  }
  if (read_ok) {
    // With exceptions turned off, bad JSON gives a discarded value. An empty file, or valid JSON
    // whose top level is not an object, is moved aside in the same way.
    nlohmann::json parsed = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      values_ = from_file_form(parsed);
      return;
    }
  }
  // Keep the user's file: move it aside and start from defaults.
  std::string aside = path_ + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  // rename() replaces an existing target, so a second corrupt file within the same second gets the
  // suffix -1, then -2, instead of overwriting the earlier one.
  for (int i = 1; fs::exists(aside, ec); ++i)
    aside = path_ + ".corrupt-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(i);
  if (std::rename(path_.c_str(), aside.c_str()) == 0) {
    quarantined_ = aside;
    system_log("Settings: %s could not be read; kept it as %s and started with defaults", path_.c_str(), aside.c_str());
  } else {
    // save_locked() refuses from here on, so the file left in place is not replaced and changes
    // live in memory only.
    writable_ = false;
    system_log("Settings: %s could not be read or moved aside (%s); using defaults without saving", path_.c_str(),
               std::strerror(errno));
  }
}

// The caller must hold mutex_; taking it here would deadlock, as std::mutex is not recursive.
bool Settings::save_locked() const {
  if (!writable_) return false;
  std::string text;
  try {
    // The full text is built before the file is touched, so a failure here leaves the old file as
    // it was. dump() throws on invalid UTF-8, which the escaping in to_file_form prevents.
    text = to_file_form(values_).dump(2) + "\n";
  } catch (const std::exception& e) {
    // Never thrown at the caller: a setting must not end the application.
    system_log("Settings: could not write %s: %s", path_.c_str(), e.what());
    return false;
  }
  std::error_code ec;
  if (const fs::path folder = fs::path(path_).parent_path(); !folder.empty()) fs::create_directories(folder, ec);
  if (!write_file_atomically(path_, text)) {
    system_log("Settings: could not write %s: %s", path_.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

bool Settings::has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.contains(key);
}

void Settings::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (values_.erase(key) > 0) save_locked();
}

// A key that holds JSON null gives a null value here, not nullopt, and has() counts it as present.
std::optional<nlohmann::json> Settings::get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

double Settings::get_double(const std::string& key, double fallback) const {
  auto v = get(key);
  if (v && v->is_number()) return v->get<double>();
  if (v && v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  return fallback;
}

float Settings::get_float(const std::string& key, float fallback) const {
  return static_cast<float>(get_double(key, fallback));
}

long long Settings::get_int(const std::string& key, long long fallback) const {
  auto v = get(key);
  // Integers are read directly because a double holds every integer exactly only up to 2^53. A
  // fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (v && v->is_number_integer()) return v->get<long long>();
  if (v && v->is_number_float()) return static_cast<long long>(v->get<double>());
  if (v && v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return fallback;
}

bool Settings::get_bool(const std::string& key, bool fallback) const {
  auto v = get(key);
  if (v && v->is_boolean()) return v->get<bool>();
  if (v && v->is_number()) return v->get<double>() != 0.0;
  return fallback;
}

std::string Settings::get_string(const std::string& key, const std::string& fallback) const {
  auto v = get(key);
  if (v && v->is_string()) return v->get<std::string>();
  return fallback;
}

nlohmann::json Settings::get_array(const std::string& key) const {
  auto v = get(key);
  return v && v->is_array() ? *v : nlohmann::json();
}

nlohmann::json Settings::get_dictionary(const std::string& key) const {
  auto v = get(key);
  return v && v->is_object() ? *v : nlohmann::json();
}

bool Settings::set(const std::string& key, const nlohmann::json& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
  return save_locked();
}

bool Settings::set_float(const std::string& key, float value) { return set(key, value); }
bool Settings::set_double(const std::string& key, double value) { return set(key, value); }
bool Settings::set_int(const std::string& key, long long value) { return set(key, value); }
bool Settings::set_bool(const std::string& key, bool value) { return set(key, value); }
bool Settings::set_string(const std::string& key, const std::string& value) { return set(key, value); }
// A value of the wrong type is refused before set() runs: unlike a failed write, it changes
// nothing in memory either.
bool Settings::set_array(const std::string& key, const nlohmann::json& value) {
  return value.is_array() && set(key, value);
}
bool Settings::set_dictionary(const std::string& key, const nlohmann::json& value) {
  return value.is_object() && set(key, value);
}

}  // namespace tamboril::platform
