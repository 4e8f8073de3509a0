// VerdelSettings' engine operations on a VerdelEngineHost.
#include "app/verdel_engine_host.h"

#include "app/message_fields.h"
#include "app/verdel_settings.h"

namespace tamboril::app {

// Each address leads either to a setter on the engine or to a field of the host; one without a
// case, such as 47, changes nothing. A null host returns before the save as well, so the settings
// stay as they were.
void VerdelSettings::applyParamToEngine(VerdelEngineHost* host, int address, float value, const std::string& prefix,
                                        platform::Settings& settings) {
  if (!host) return;
  auto& engine = host->engine;
  // Switches arrive as floats and are on above 0.5; exactly 0.5 is off.
  const bool on = value > 0.5f;
  switch (address) {
    case 0:
      engine.set_temperature(value);
      break;
    case 1:
      engine.set_top_k(fields::toInt32(value));
      break;
    case 3:
      engine.set_cfg_tonalis(value);
      break;
    case 4:
      engine.set_cfg_notes(value);
      break;
    case 7:
      engine.set_unmask_width(fields::toInt32(value));
      break;
    case 39:
      engine.set_drumless(on);
      break;
    case 46:
      engine.set_onset_mode(on ? 1 : 0);
      break;
    case 48:
      engine.set_cfg_drums(value);
      break;
    case 5:
      host->volume = value;
      break;
    case 6:
      host->mute = on;
      break;
    case 9:
      host->latency_compensation = on;
      break;
    case 32:
      host->bypass = on;
      break;
    case 45:
      host->midi_gate = on;
      break;
    case 8: {
      // The value picks one of three steps: 0.4 gives 2048, 1 gives 4096, and 1.5 or more gives
      // 8192.
      const int size = value < 0.5f ? 2048 : value < 1.5f ? 4096 : 8192;
      host->buffer_size = size;
      host->requested_buffer_size = size;
      break;
    }
    case 31:
      // An off value does nothing here: it does not withdraw a request that is already set.
      if (on) {
        host->reset_request.store(1);
        host->reset_progress = 0;
      }
      break;
    default:
      // The range test keeps the subtraction inside the six-element arrays: address 12 writes
      // cursor[2], and address 35 below writes pca_coefficients[2].
      if (address >= 10 && address <= 15) {
        host->cursor[static_cast<size_t>(address - 10)] = value;
        host->change_counter.fetch_add(1);
      } else if (address >= 33 && address <= 38) {
        host->pca_coefficients[static_cast<size_t>(address - 33)] = value;
        host->change_counter.fetch_add(1);
      }
      break;
  }
  // What is saved is the value passed in, not the one derived from it: 1.2 for address 8 sets a
  // size of 4096 but stores 1.2.
  if (shouldPersistParam(address) && !isSessionOnlyParam(address, prefix)) {
    if (auto key = paramKeyForAddress(address)) saveParamValue(settings, value, *key, prefix);
  }
}

// Switches come back as exactly 0 or 1, so a read need not equal what was applied: 0.7 written to
// address 6 reads as 1.
float VerdelSettings::readParamFromEngine(const VerdelEngineHost* host, int address) {
  if (!host) return 0.0f;
  const auto& engine = host->engine;
  switch (address) {
    case 0:
      return engine.get_temperature();
    case 1:
      return static_cast<float>(engine.get_top_k());
    case 3:
      return engine.get_cfg_tonalis();
    case 4:
      return engine.get_cfg_notes();
    case 7:
      return static_cast<float>(engine.get_unmask_width());
    case 39:
      return engine.get_drumless() ? 1.0f : 0.0f;
    case 46:
      return static_cast<float>(engine.get_onset_mode());
    case 48:
      return engine.get_cfg_drums();
    case 5:
      return host->volume;
    case 6:
      return host->mute ? 1.0f : 0.0f;
    case 9:
      return host->latency_compensation ? 1.0f : 0.0f;
    case 32:
      return host->bypass ? 1.0f : 0.0f;
    case 45:
      return host->midi_gate ? 1.0f : 0.0f;
    case 8:
      // Turns the size back into its step: 2048 gives 0, 4096 gives 1 and 8192 gives 2.
      return host->buffer_size <= 2048 ? 0.0f : host->buffer_size <= 4096 ? 1.0f : 2.0f;
    case 31:
      // Reads 1 for as long as the request is set, whatever value was applied last.
      return host->reset_request.load() != 0 ? 1.0f : 0.0f;
    default:
      if (address >= 10 && address <= 15) return host->cursor[static_cast<size_t>(address - 10)];
      if (address >= 33 && address <= 38) return host->pca_coefficients[static_cast<size_t>(address - 33)];
      return 0.0f;
  }
}

void VerdelSettings::restoreSavedParams(VerdelEngineHost* host, const std::string& prefix, float cfg_notes,
                                        float cfg_tonalis, platform::Settings& settings) {
  for (int address = 0; address <= 100; ++address) {
    // Of 0 to 100, only 0, 1, 3 to 9, 39 and 48 get past this test.
    if (!shouldPersistParam(address)) continue;
    const auto key = paramKeyForAddress(address);
    if (!key) continue;
    std::optional<float> saved;
    // A session-only address skips the lookup, so a value stored under its key is ignored and the
    // default below applies.
    if (!isSessionOnlyParam(address, prefix)) saved = savedParamValueForKey(settings, *key, prefix);
    float value = 0.0f;
    if (saved) {
      value = *saved;
    } else {
      switch (address) {
        case 0:
          value = 1.1f;
          break;
        case 1:
          value = 50.0f;
          break;
        case 3:
          value = cfg_tonalis;
          break;
        case 4:
          value = cfg_notes;
          break;
        case 8:
          value = prefix == "Orvex" ? 2.0f : 0.0f;
          break;
        case 48:
          value = 4.0f;
          break;
        // Reached by 5, 6, 7, 9 and 39.
        default:
          value = 0.0f;
          break;
      }
    }
    // Applying also saves. With a non-empty prefix, a default used because nothing was stored is
    // therefore written out and found as the saved value next time, unless the address is
    // session-only.
    applyParamToEngine(host, address, value, prefix, settings);
  }
}

void VerdelSettings::restoreSavedParams(VerdelEngineHost* host, const std::string& prefix,
                                        platform::Settings& settings) {
  // The two numbers are cfg_notes and then cfg_tonalis, so with nothing saved "Orvex" gets 0 at
  // address 4 and 5 at address 3.
  if (prefix == "Orvex") {
    restoreSavedParams(host, prefix, 0.0f, 5.0f, settings);
  } else {
    restoreSavedParams(host, prefix, 2.4f, 1.6f, settings);
  }
}

// Unlike a restore, this does not look at saved values: each default goes through
// applyParamToEngine, which overwrites the stored value too, except for session-only addresses.
void VerdelSettings::resetDefaultsOnEngine(VerdelEngineHost* host, const std::string& prefix, float cfg_notes,
                                           float cfg_tonalis, platform::Settings& settings) {
  // Addresses missing from this list, such as 9, keep both their current and their saved value.
  const std::pair<int, float> defaults[] = {
      {0, 1.1f},  {1, 50.0f}, {3, cfg_tonalis}, {4, cfg_notes},
      {5, 0.0f},  {6, 0.0f},  {7, 0.0f},        {8, prefix == "Orvex" ? 2.0f : 0.0f},
      {39, 0.0f}, {48, 4.0f}};
  for (const auto& [address, value] : defaults) applyParamToEngine(host, address, value, prefix, settings);
}

void VerdelSettings::resetDefaultsOnEngine(VerdelEngineHost* host, const std::string& prefix,
                                           platform::Settings& settings) {
  resetDefaultsOnEngine(host, prefix, 2.4f, 1.6f, settings);
}

}  // namespace tamboril::app
