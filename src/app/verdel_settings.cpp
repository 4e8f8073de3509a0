/*
 * Maps parameter addresses to setting keys, decides which of them are saved, and moves single
 * values in and out of platform::Settings. It holds no state: a caller gets a key from
 * paramKeyForAddress, asks shouldPersistParam and isSessionOnlyParam whether the value belongs in
 * the settings, and passes key and prefix on. Saving and reading both build the stored name
 * through defaultsKeyForParamKey, so they meet at the same entry.
 */
#include "app/verdel_settings.h"

#include <algorithm>
#include <cfloat>

#include "platform/settings.h"

namespace tamboril::app {

// For persisted addresses these strings become part of the stored name, so changing one leaves
// values saved earlier unread.
std::optional<std::string> VerdelSettings::paramKeyForAddress(int address) {
  switch (address) {
    case 0:
      return "temperature";
    case 1:
      return "topk";
    case 3:
      return "cfgtonalis";
    case 4:
      return "cfgnotes";
    case 5:
      return "volume";
    case 6:
      return "mute";
    case 7:
      return "unmaskwidth";
    case 8:
      return "buffersize";
    case 9:
      return "latencycomp";
    case 10:
      return "cursor_x";
    case 11:
      return "cursor_y";
    case 12:
      return "falloff";
    case 31:
      return "resetstate";
    case 32:
      return "bypass";
    case 39:
      return "drumless";
    case 45:
      return "midigate";
    case 46:
      return "onsetmode";
    case 47:
      return "seedrotation";
    case 48:
      return "cfgdrums";
    default:
      break;
  }
  // Each prompt takes three addresses in a row: 13, 14 and 15 are prompt0_x, prompt0_y and
  // prompt0_exists, and 30 is prompt5_exists.
  if (address >= 13 && address <= 30) {
    static const char* const kSuffix[] = {"_x", "_y", "_exists"};
    return "prompt" + std::to_string((address - 13) / 3) + kSuffix[(address - 13) % 3];
  }
  if (address >= 33 && address <= 38) return "pca_coeff_" + std::to_string(address - 33);
  return std::nullopt;
}

bool VerdelSettings::paramIsBool(int address) {
  switch (address) {
    case 6:
    case 9:
    case 31:
    case 32:
    case 39:
    case 45:
    case 46:
      return true;
    default:
      // The third address of each prompt is its "_exists" flag: 15, 18 and so on up to 30.
      return address >= 13 && address <= 30 && (address - 13) % 3 == 2;
  }
}

bool VerdelSettings::shouldPersistParam(int address) {
  // Having a key does not mean being saved: 10 has the key "cursor_x" but is not persisted.
  return (address >= 0 && address <= 9 && address != 2) || address == 39 || address == 48;
}

bool VerdelSettings::isSessionOnlyParam(int address, const std::string& prefix) {
  return (address == 0 || address == 1) && (prefix == "Sarabel" || prefix == "Orvex");
}

std::string VerdelSettings::defaultsKeyForParamKey(const std::string& key, const std::string& prefix) {
  return prefix + "_Param_" + key;
}

void VerdelSettings::saveParamValue(platform::Settings& settings, float value, const std::string& key,
                                    const std::string& prefix) {
  if (key.empty() || prefix.empty()) return;
  settings.set_float(defaultsKeyForParamKey(key, prefix), value);
}

std::optional<float> VerdelSettings::savedParamValueForKey(const platform::Settings& settings, const std::string& key,
                                                           const std::string& prefix) {
  if (key.empty() || prefix.empty()) return std::nullopt;
  const auto stored = settings.get(defaultsKeyForParamKey(key, prefix));
  if (!stored || !stored->is_number()) return std::nullopt;
  // Kept inside the float range: a larger double has no float value.
  const double v = stored->get<double>();
  return static_cast<float>(std::clamp(v, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

}  // namespace tamboril::app
