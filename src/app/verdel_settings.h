#pragma once
// Parameter values kept in the user's settings under
// "<prefix>_Param_<key>", plus the parameter key table of the hosts that
// drive the style-token engine directly (VerdelEngineHost). Class-level
// operations only.

#include <optional>
#include <string>

namespace tamboril::platform {
class Settings;
}

namespace tamboril::app {

struct VerdelEngineHost;

class VerdelSettings {
 public:
  // The key of an address of the engine hosts' table, or nullopt.
  static std::optional<std::string> paramKeyForAddress(int address);
  static bool paramIsBool(int address);
  static bool shouldPersistParam(int address);
  // Addresses 0 and 1 for the prefixes "Sarabel" and "Orvex".
  static bool isSessionOnlyParam(int address, const std::string& prefix);

  // "<prefix>_Param_<key>".
  static std::string defaultsKeyForParamKey(const std::string& key, const std::string& prefix);
  // Stores `value` as a float when key and prefix are both non-empty.
  static void saveParamValue(platform::Settings& settings, float value, const std::string& key,
                             const std::string& prefix);
  // The stored number, or nullopt when key or prefix is empty, nothing is
  // stored, or what is stored is not a number.
  static std::optional<float> savedParamValueForKey(const platform::Settings& settings, const std::string& key,
                                                    const std::string& prefix);

  // --- Engine operations, for a host that drives the style-token engine
  // directly (verdel_engine_host.cpp). This application has no such host.
  // Nothing happens for a null host.
  // Sets the engine setting or host value of `address`, then saves the value
  // when the address is persisted and not session-only for the prefix.
  static void applyParamToEngine(VerdelEngineHost* host, int address, float value, const std::string& prefix,
                                 platform::Settings& settings);
  // The value of `address` as a float (0 for a null host or an address
  // without a read-back).
  static float readParamFromEngine(const VerdelEngineHost* host, int address);
  // Every persisted address 0..100 gets its saved value (unless session-only)
  // or its default.
  static void restoreSavedParams(VerdelEngineHost* host, const std::string& prefix, float cfg_notes, float cfg_tonalis,
                                 platform::Settings& settings);
  static void restoreSavedParams(VerdelEngineHost* host, const std::string& prefix, platform::Settings& settings);
  static void resetDefaultsOnEngine(VerdelEngineHost* host, const std::string& prefix, float cfg_notes,
                                    float cfg_tonalis, platform::Settings& settings);
  static void resetDefaultsOnEngine(VerdelEngineHost* host, const std::string& prefix, platform::Settings& settings);
};

}  // namespace tamboril::app
