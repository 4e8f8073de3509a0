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

#include "platform/log.h"

namespace tamboril::platform {

namespace fs = std::filesystem;

std::string Settings::default_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/tamboril";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.config/tamboril";
}

Settings& Settings::standard() {
  static Settings* settings = new Settings(default_folder() + "/settings.json");
  return *settings;
}

Settings::Settings(std::string file_path) : path_(std::move(file_path)) { load(); }

void Settings::load() {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return;
  std::ifstream in(path_, std::ios::binary);
  std::stringstream buffer;
  bool read_ok = false;
  if (in) {
    buffer << in.rdbuf();
    read_ok = !in.bad();
  }
  if (read_ok) {
    nlohmann::json parsed = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      values_ = std::move(parsed);
      return;
    }
  }
  // Keep the user's file: move it aside and start from defaults.
  std::string aside = path_ + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  for (int i = 1; fs::exists(aside, ec); ++i) aside = path_ + ".corrupt-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(i);
  if (std::rename(path_.c_str(), aside.c_str()) == 0) {
    quarantined_ = aside;
    system_log("Settings: %s could not be read; kept it as %s and started with defaults", path_.c_str(),
               aside.c_str());
  } else {
    writable_ = false;
    system_log("Settings: %s could not be read or moved aside (%s); using defaults without saving",
               path_.c_str(), std::strerror(errno));
  }
}

bool write_file_atomically(const std::string& path, const std::string& data) {
  fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  const char* p = data.data();
  size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd, 0600);
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool Settings::save_locked() const {
  if (!writable_) return false;
  if (!write_file_atomically(path_, values_.dump(2) + "\n")) {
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
bool Settings::set_array(const std::string& key, const nlohmann::json& value) {
  return value.is_array() && set(key, value);
}
bool Settings::set_dictionary(const std::string& key, const nlohmann::json& value) {
  return value.is_object() && set(key, value);
}

}  // namespace tamboril::platform
