#pragma once
// Persisted user settings: one JSON object in
// $XDG_CONFIG_HOME/tamboril/settings.json (~/.config when XDG_CONFIG_HOME is
// unset or empty). Every change is written atomically (temporary file in the
// same folder, fsync, rename). An unreadable or corrupt file is moved aside
// under a new name and logged once; the application then starts with
// defaults and never overwrites the user's data in place.
//
// A text may hold any bytes (a folder name need not be UTF-8): one that is
// not valid UTF-8 is stored in an escaped form and reads back unchanged.
// Nothing here throws at the caller; a write that fails is logged and
// reported by the setter's result.

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace tamboril::platform {

class Settings {
 public:
  // The application's settings at the standard place.
  static Settings& standard();
  // $XDG_CONFIG_HOME/tamboril, or $HOME/.config/tamboril.
  static std::string default_folder();

  // Settings kept in `file_path`; the file is read now.
  explicit Settings(std::string file_path);

  const std::string& file_path() const { return path_; }

  bool has(const std::string& key) const;
  void remove(const std::string& key);

  // Typed reads: the fallback when the key is missing or holds another type.
  float get_float(const std::string& key, float fallback = 0.0f) const;
  double get_double(const std::string& key, double fallback = 0.0) const;
  long long get_int(const std::string& key, long long fallback = 0) const;
  bool get_bool(const std::string& key, bool fallback = false) const;
  std::string get_string(const std::string& key, const std::string& fallback = "") const;
  // Arrays and dictionaries come back as JSON values (null when absent or of
  // another type).
  nlohmann::json get_array(const std::string& key) const;
  nlohmann::json get_dictionary(const std::string& key) const;
  std::optional<nlohmann::json> get(const std::string& key) const;

  // Typed writes; each returns false when the file could not be written
  // (the value is still kept in memory for this run).
  bool set_float(const std::string& key, float value);
  bool set_double(const std::string& key, double value);
  bool set_int(const std::string& key, long long value);
  bool set_bool(const std::string& key, bool value);
  bool set_string(const std::string& key, const std::string& value);
  bool set_array(const std::string& key, const nlohmann::json& value);
  bool set_dictionary(const std::string& key, const nlohmann::json& value);
  bool set(const std::string& key, const nlohmann::json& value);

  // Where a corrupt file was moved at load ("" when none was).
  const std::string& quarantined_path() const { return quarantined_; }

 private:
  void load();
  bool save_locked() const;

  std::string path_;
  std::string quarantined_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
  bool writable_ = true;  // false when the existing file could not be moved aside
};

}  // namespace tamboril::platform
