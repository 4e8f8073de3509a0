// The parameter table: the one setter every change passes through, the specs
// and values reported to the page, the persisted parameters, the resets and
// the two mirror modes.
#include <algorithm>
#include <cmath>

#include "app/message_fields.h"
#include "app/page_numbers.h"
#include "app/roles.h"
#include "app/tamboril_controller.h"
#include "app/verdel_settings.h"
#include "processor/tamboril_processor.h"

namespace tamboril::app {

using nlohmann::json;

namespace {

// Bounds of the addresses that the table leaves open but that become
// integers: the sound server has at most 32 channels per device, and a
// silence countdown longer than a day has no use.
constexpr int kMaxChannelMode = 32;
constexpr float kMaxCountdownSec = 86400.0f;

// Linear search over the short table. Null means the address has no range there, not that the
// address is unknown.
const ParamSpec* findSpec(int address) {
  for (const ParamSpec& spec : TamborilController::paramSpecs()) {
    if (spec.address == address) return &spec;
  }
  return nullptr;
}

// Clamped as float, then truncated toward zero.
int clampedInt(float value, int lo, int hi) {
  // NaN must be gone before this point, since clamp would let it through; applyParam drops it on
  // entry. With bounds -1 and 6, 7.8 gives 6 and 2.9 gives 2.
  return fields::toInt32(std::clamp(static_cast<double>(value), static_cast<double>(lo), static_cast<double>(hi)));
}

}  // namespace

// Each row is address, minimum, maximum and step. The same rows bound the values in applyParam and
// are reported to the page, so the two cannot disagree.
const std::vector<ParamSpec>& TamborilController::paramSpecs() {
  static const std::vector<ParamSpec> specs = {
      {0, 0, 3, 0.01},   {1, 1, 1024, 1},  {56, 0.8, 1, 0.001}, {3, -1, 4, 0.1},
      {49, 0, 2, 0.1},   {50, -1, 4, 0.1}, {73, 0, 1, 0.01},    {74, -1, 1, 0.01},
      {75, -1, 1, 0.01}, {76, 0, 12, 1},   {67, -24, 24, 0.5},  {68, -24, 24, 0.5},
      {51, 0, 6, 0.025}, {62, 0, 12, 1},   {53, 0, 1.25, 0.01}, {55, 0, 1.25, 0.01},
  };
  return specs;
}

// Addresses whose values applyParam writes to the settings, with their key names. The offset at
// address 51 is not among them because saveIoOffset keeps it separately.
const std::vector<std::pair<int, std::string>>& TamborilController::persistedParamKeys() {
  static const std::vector<std::pair<int, std::string>> keys = {
      {54, "inputchannelmode"}, {66, "silencecountdownsec"}, {79, "mirrormode"}, {80, "stylelinked"}};
  return keys;
}

// The value is bounded by its table row if it has one, stored by its case, and then saved if its
// address is a persisted one. A case that leaves with return skips the saving; one that ends with
// break reaches it.
void TamborilController::applyParam(int address, float value) {
  if (std::isnan(value)) return;  // no address has a use for it
  if (const ParamSpec* spec = findSpec(address)) {
    // For address 0, for instance, 5 becomes 3 and -1 becomes 0.
    value = std::clamp(value, static_cast<float>(spec->min), static_cast<float>(spec->max));
  }
  TamborilProcessor& p = *processor_;
  // Cases that round, clamp or fold the value replace this, so the settings receive what was
  // really applied.
  float persisted = value;
  switch (address) {
    case 0:
      p.temperature_.store(value);
      break;
    case 1:
      p.top_k_.store(fields::toInt32(value));
      break;
    case 3:
      p.cfg_tonalis_.store(value);
      break;
    case 49:
      p.cfg_audio_.store(value);
      break;
    case 50:
      p.cfg_role_.store(value);
      break;
    case 51:
      // With a file as input the offset is not adjustable, and neither the launch offset nor the
      // saved one is touched.
      if (isFileInput()) return;
      p.io_offset_frames_.store(value);
      launch_io_offset_.reset();  // an offset set by hand replaces the command line's
      io_offset_from_launch_ = false;
      saveIoOffset(value);
      break;
    case 52:
      p.loopback_.store(value != 0.0f);
      break;
    case 53:
      p.loopback_model_gain_.store(value);
      break;
    case 54: {
      // Has no table row, so the bound is applied here: 40 becomes 32, and 32 is also what gets
      // saved.
      const int mode = clampedInt(value, -kMaxChannelMode, kMaxChannelMode);
      p.input_channel_mode_.store(mode);
      persisted = static_cast<float>(mode);
      break;
    }
    case 55:
      p.loopback_input_gain_.store(value);
      break;
    case 56:
      p.dad_alpha_.store(value);
      break;
    case 57: {
      const int role = clampedInt(value, -1, 6);
      p.target_role_.store(role);
      json roles = rolesForTargetRole(role);
      // Only a non-empty set is remembered, which lets handleToggleAutoRoleMessage bring the roles
      // back after they were cleared.
      if (!roles.empty()) last_roles_ = std::move(roles);
      break;
    }
    case 58:
      // A negative remainder means that no countdown is armed. Setting silence by hand therefore
      // cancels the countdown, which could otherwise change the flag later.
      silence_remaining_ = -1.0;
      p.force_silence_.store(value != 0.0f);
      break;
    case 59:
      p.set_style_variant(clampedInt(value, 0, 1023));
      break;
    case 60:
      p.set_style_sub_variant(clampedInt(value, 0, 1023));
      break;
    case 61:
      p.set_style_sub_sub_variant(clampedInt(value, 0, 1023));
      break;
    case 62:
      p.set_style_resolution(fields::toInt32(value));
      break;
    case 63:
      p.volume_.store(std::clamp(value, 0.0f, 1.0f));
      break;
    case 65:
      // Kept beside the processor's own setting because finishRestart has to apply it again after
      // an init.
      mapper_choice_ = value != 0.0f;
      p.set_use_tonalis_mapper(*mapper_choice_);
      break;
    case 66: {
      // Rounded to whole seconds, then bounded: 12.4 gives 12, -5 gives 0 and 100000 gives 86400.
      const float seconds = std::min(std::max(std::round(value), 0.0f), kMaxCountdownSec);
      silence_countdown_sec_ = seconds;
      // A countdown that is armed but not yet running takes the new length at once, and a length
      // of 0 lifts its silence. One that is already running keeps its remaining time.
      if (silence_remaining_ >= 0.0 && !silence_countdown_started_) {
        silence_remaining_ = seconds;
        p.force_silence_.store(seconds > 0.0f);
      }
      persisted = seconds;
      break;
    }
    case 67:
      p.input_gain_db_.store(value);
      break;
    case 68:
      p.output_gain_db_.store(value);
      break;
    case 69:
    case 70:
    case 71:
      // The three addresses share one set, in which the presence of an address means that its
      // switch is on.
      if (value != 0.0f) {
        auto_increment_on_.insert(address);
      } else {
        auto_increment_on_.erase(address);
      }
      break;
    case 72:
      // The lower bound keeps the interval above zero.
      auto_increment_interval_sec_ = std::max(value, 0.1f);
      break;
    case 73:
      p.live_input_style_.store(std::clamp(value, 0.0f, 1.0f));
      break;
    case 74:
      p.coarse_style_.store(std::clamp(value, -1.0f, 1.0f));
      break;
    case 75:
      p.fine_style_.store(std::clamp(value, -1.0f, 1.0f));
      break;
    case 76:
      p.coarse_fine_cutoff_.store(std::clamp(value, 0.0f, 12.0f));
      break;
    case 78:
      p.mirror_obeys_role_.store(value != 0.0f);
      break;
    case 79:
      // The value is folded to 0 or 1 at one half, so 0.4 gives 0 and 0.5 gives 1.
      mirror_mode_ = value >= 0.5f ? 1 : 0;
      updateMirrorGuidance();
      persisted = static_cast<float>(mirror_mode_);
      break;
    case 80:
      style_linked_ = value != 0.0f;
      // Linking brings both styles to one value: 0.6 and -0.2 both become 0.2. Unlinking leaves
      // them where they are.
      if (style_linked_) {
        const float mean = (coarseStyle() + fineStyle()) * 0.5f;
        setCoarseStyle(mean, mean);
      }
      persisted = style_linked_ ? 1.0f : 0.0f;
      break;
    default:
      return;  // accepted and ignored
  }
  // Compares addresses only, so the values outside the persisted list pass through without
  // touching the settings.
  for (const auto& [persisted_address, key] : persistedParamKeys()) {
    if (persisted_address == address) VerdelSettings::saveParamValue(settings(), persisted, key, appKeyPrefix());
  }
}

// The ranges for the page, keyed by the address as text. A parameter without a known default
// reports its minimum as the default.
json TamborilController::paramSpecsState() const {
  json specs = json::object();
  for (const ParamSpec& spec : paramSpecs()) {
    const std::string key = std::to_string(spec.address);
    auto found = default_params_.find(key);
    const json fallback = spec.min;
    specs[key] = {{"min", spec.min},
                  {"max", spec.max},
                  {"step", spec.step},
                  {"default", found != default_params_.end() ? *found : fallback}};
  }
  return specs;
}

// Reads the values back from where they live, mostly the processor's atomics. Each is loaded on
// its own, so this is no single snapshot of all of them. Switches are reported as 0 or 1, and
// parked mirror parameters appear with their parked value.
json TamborilController::paramsState() const {
  const TamborilProcessor& p = *processor_;
  auto f = [](const std::atomic<float>& v) { return pageFloat(v.load()); };
  auto flag = [](bool on) { return on ? 1 : 0; };
  return json{
      {"0", f(p.temperature_)},
      {"1", p.top_k_.load()},
      {"3", f(p.cfg_tonalis_)},
      {"49", f(p.cfg_audio_)},
      {"50", f(p.cfg_role_)},
      {"51", f(p.io_offset_frames_)},
      {"52", flag(p.loopback_.load())},
      {"53", f(p.loopback_model_gain_)},
      {"54", p.input_channel_mode_.load()},
      {"55", f(p.loopback_input_gain_)},
      {"56", f(p.dad_alpha_)},
      {"57", p.target_role_.load()},
      {"58", flag(p.force_silence_.load())},
      {"59", p.style_variant_.load()},
      {"60", p.style_sub_variant_.load()},
      {"61", p.style_sub_sub_variant_.load()},
      {"62", p.style_resolution_.load()},
      {"63", f(p.volume_)},
      {"65", flag(p.get_use_tonalis_mapper())},
      {"66", pageFloat(silence_countdown_sec_)},
      {"67", f(p.input_gain_db_)},
      {"68", f(p.output_gain_db_)},
      {"69", flag(auto_increment_on_.count(69) > 0)},
      {"70", flag(auto_increment_on_.count(70) > 0)},
      {"71", flag(auto_increment_on_.count(71) > 0)},
      {"72", pageFloat(auto_increment_interval_sec_)},
      {"73", f(p.live_input_style_)},
      {"74", f(p.coarse_style_)},
      {"75", f(p.fine_style_)},
      {"76", f(p.coarse_fine_cutoff_)},
      {"78", flag(p.mirror_obeys_role_.load())},
      {"79", mirror_mode_},
      {"80", flag(style_linked_)},
  };
}

// Saved values go through applyParam and so get the same bounds and side effects as live changes.
// The key order puts the mirror mode (79) before the style link (80), whose averaging depends on
// that mode.
void TamborilController::restoreSavedParams() {
  for (const auto& [address, key] : persistedParamKeys()) {
    if (auto saved = VerdelSettings::savedParamValueForKey(settings(), key, appKeyPrefix()))
      applyParam(address, *saved);
  }
}

// Puts the generation parameters back to their defaults; a missing or non-numeric default counts
// as 0. The mirror values need extra care because each mode keeps its own copy of them.
void TamborilController::resetGenerationParams() {
  auto defaultOf = [this](int address) -> float {
    auto it = default_params_.find(std::to_string(address));
    return it != default_params_.end() && it->is_number() ? it->get<float>() : 0.0f;
  };
  // This writes 73, 74 and 75 to the processor whichever mirror mode is active. The steps below
  // then reset the stored copies and park the side not in use.
  for (int address : {0, 1, 3, 49, 56, 50, 73, 62, 74, 75, 76, 59, 60, 61}) applyParam(address, defaultOf(address));
  classic_mirror_ = defaultOf(73);
  saved_coarse_style_ = defaultOf(74);
  saved_fine_style_ = defaultOf(75);
  parkUnusedMirrorParams();
  int role = static_cast<int>(defaultOf(57));
  // The roles that belong to the current prompt take precedence over the default role.
  if (current_prompt_.is_object() && current_prompt_.contains("roles"))
    role = targetRoleForRoles(current_prompt_["roles"]);
  applyParam(57, static_cast<float>(role));
}

void TamborilController::resetStyleTweaks() {
  applyParam(59, 0.0f);
  applyParam(60, 0.0f);
  applyParam(61, 0.0f);
}

// Turns guidance on when the mirror mode asks for it and the model offers it. Only on a change are
// the values exchanged: the outgoing mode's are stored and the incoming mode's restored. A
// repeated call with the same result just parks again.
void TamborilController::updateMirrorGuidance() {
  TamborilProcessor& p = *processor_;
  const bool wanted = mirror_mode_ == 1 ? guidance_available_ : false;
  p.logit_guidance_enabled_.store(wanted);
  if (wanted != mirror_guided_) {
    if (wanted) {
      mirror_guided_ = true;
      // Has to be read before the parking at the end sets it to 0, or the user's mirror amount
      // would be lost.
      classic_mirror_ = p.live_input_style_.load();
      p.coarse_style_.store(saved_coarse_style_);
      p.fine_style_.store(saved_fine_style_);
    } else {
      mirror_guided_ = false;
      saved_coarse_style_ = p.coarse_style_.load();
      saved_fine_style_ = p.fine_style_.load();
      p.live_input_style_.store(classic_mirror_);
    }
  }
  parkUnusedMirrorParams();
}

// Zeroes the parameters of the mode not in use, so that the two kinds of mirroring do not act
// together. The caller must have stored the values first.
void TamborilController::parkUnusedMirrorParams() {
  TamborilProcessor& p = *processor_;
  if (mirror_guided_) {
    p.live_input_style_.store(0.0f);
  } else {
    p.coarse_style_.store(0.0f);
    p.fine_style_.store(0.0f);
  }
}

// One amount from 0 to 1 serves both modes. Guided mode stretches it to -1 to 1 for both styles: 0
// gives -1, 0.5 gives 0 and 0.75 gives 0.5.
void TamborilController::setMirror(float amount) {
  amount = std::clamp(amount, 0.0f, 1.0f);
  if (mirror_guided_) {
    setCoarseStyle(2.0f * amount - 1.0f, 2.0f * amount - 1.0f);
  } else {
    applyParam(73, amount);
  }
}

// In unguided mode the values are only kept aside; updateMirrorGuidance passes them to the
// processor when guidance goes on.
void TamborilController::setCoarseStyle(float coarse, float fine) {
  coarse = std::clamp(coarse, -1.0f, 1.0f);
  fine = std::clamp(fine, -1.0f, 1.0f);
  if (mirror_guided_) {
    applyParam(74, coarse);
    applyParam(75, fine);
  } else {
    saved_coarse_style_ = coarse;
    saved_fine_style_ = fine;
  }
}

// The processor's value counts only in guided mode. Otherwise it is parked, and the stored copy is
// the one the user set.
float TamborilController::coarseStyle() const {
  return mirror_guided_ ? processor_->coarse_style_.load() : saved_coarse_style_;
}

float TamborilController::fineStyle() const {
  return mirror_guided_ ? processor_->fine_style_.load() : saved_fine_style_;
}

// Changes one style and passes the other along unchanged, or moves both when linked. Any address
// other than 74 is treated as the fine style.
void TamborilController::setStyle(int address, float value) {
  if (style_linked_) {
    setCoarseStyle(value, value);
  } else if (address == 74) {
    setCoarseStyle(value, fineStyle());
  } else {
    setCoarseStyle(coarseStyle(), value);
  }
}

}  // namespace tamboril::app
