// The page message dispatcher: the controller's own message types in their
// order, then the onboarding object, then the page host's built-ins. After a
// handled message the slow state goes out when it changed.
#include <algorithm>
#include <string_view>

#include "app/message_fields.h"
#include "app/roles.h"
#include "app/tamboril_controller.h"
#include "library/verdel_onboarding.h"
#include "platform/settings.h"
#include "processor/tamboril_processor.h"

namespace tamboril::app {

using nlohmann::json;

namespace {

// One dictionary under this settings key holds all the page preferences, so renaming it would lose
// sight of what is already stored.
constexpr char kUiPrefsKey[] = "Tamboril_UiPrefs";

// A handler answers whether the slow state is pushed after it.
using Handler = bool (*)(TamborilController&, const json&);

// One row of the dispatch table. The handler is a plain function pointer, so the lambdas in the
// table must capture nothing; all they need arrives through the controller reference and the
// message body. The type is a view into a string literal, which lives as long as the program.
struct Route {
  std::string_view type;
  Handler handler;
};

// Searches the value depth first and stops at the first null. For an object the loop visits the
// member values, so {"a": [1, null]} answers true while {"a": []} answers false.
bool containsNull(const json& value) {
  if (value.is_null()) return true;
  if (value.is_structured()) {
    for (const auto& item : value)
      if (containsNull(item)) return true;
  }
  return false;
}

// The controller's types in dispatch order.
const Route kRoutes[] = {
    {"param",
     [](TamborilController& c, const json& body) {
       // Without both fields the message has nothing to set.
       if (!fields::numeric(body, "index") || !fields::numeric(body, "value")) return true;
       // Both conversions must succeed before anything is set. An index that does not fit an int32
       // leaves the parameters untouched, yet the message still counts as handled.
       const auto index = fields::int32(body, "index");
       const auto value = fields::number(body, "value");
       if (index && value) c.applyParam(*index, fields::toFloat(*value));
       return true;
     }},
    {"resetGenerationParams",
     [](TamborilController& c, const json&) {
       c.resetGenerationParams();
       return true;
     }},
    {"textPrompt",
     [](TamborilController& c, const json& body) {
       c.handleTextPromptMessage(body);
       return true;
     }},
    {"clearPrompt",
     [](TamborilController& c, const json&) {
       // Clearing takes the same path as typing an empty prompt: the processor gets the empty
       // text, current_prompt_ becomes null and the style variants return to 0.
       c.handleTextPromptMessage(json{{"value", ""}});
       return true;
     }},
    {"loadAudioPrompt",
     [](TamborilController& c, const json&) {
       c.loadAudioPrompt();
       return true;
     }},
    {"setRoles",
     [](TamborilController& c, const json& body) {
       // The names are folded into the single target role number kept at address 57. Without an
       // array the current role stays.
       if (const json* roles = fields::array(body, "roles"))
         c.applyParam(57, static_cast<float>(targetRoleForRoles(*roles)));
       return true;
     }},
    {"toggleRole",
     [](TamborilController& c, const json& body) {
       c.handleToggleRoleMessage(body);
       return true;
     }},
    {"toggleAutoRole",
     [](TamborilController& c, const json&) {
       c.handleToggleAutoRoleMessage();
       return true;
     }},
    {"setMirror",
     [](TamborilController& c, const json& body) {
       // Goes through setMirror and not straight to address 73, because in guided mode the amount
       // has to be turned into coarse and fine style values.
       if (const json* value = fields::jsonNumber(body, "value")) c.setMirror(fields::toFloat(value->get<double>()));
       return true;
     }},
    {"setCoarseStyle",
     [](TamborilController& c, const json& body) {
       // setStyle looks at the style link first, so with the link on this message moves the fine
       // style too.
       if (const json* value = fields::jsonNumber(body, "value")) c.setStyle(74, fields::toFloat(value->get<double>()));
       return true;
     }},
    {"setFineStyle",
     [](TamborilController& c, const json& body) {
       if (const json* value = fields::jsonNumber(body, "value")) c.setStyle(75, fields::toFloat(value->get<double>()));
       return true;
     }},
    {"toggleStyleLink",
     [](TamborilController& c, const json&) {
       // Flips the link through the parameter setter, which also saves the flag and, when the link
       // goes on, brings both styles to their mean.
       c.applyParam(80, c.styleLinked() ? 0.0f : 1.0f);
       return true;
     }},
    {"selectPreset",
     [](TamborilController& c, const json& body) {
       // A missing id becomes a JSON null, which selectPresetWithId refuses because it is not a
       // string.
       c.selectPresetWithId(body.value("id", json()));
       return true;
     }},
    {"savePreset",
     [](TamborilController& c, const json& body) {
       if (const std::string* title = fields::string(body, "title")) c.saveUserPresetWithTitle(*title);
       return true;
     }},
    {"renamePreset",
     [](TamborilController& c, const json& body) {
       if (const std::string* title = fields::string(body, "title"))
         c.renameUserPreset(body.value("id", json()), *title);
       return true;
     }},
    {"deletePreset",
     [](TamborilController& c, const json& body) {
       c.deleteUserPreset(body.value("id", json()));
       return true;
     }},
    {"reorderPresets",
     [](TamborilController& c, const json& body) {
       if (const json* ids = fields::array(body, "ids")) c.reorderUserPresets(*ids);
       return true;
     }},
    {"playPreview",
     [](TamborilController& c, const json& body) {
       // Even a missing id has an effect here: playPreviewWithId stops the running preview before
       // it looks at the id.
       c.playPreviewWithId(body.value("id", json()));
       return true;
     }},
    {"stopPreview",
     [](TamborilController& c, const json&) {
       c.stopPreview();
       return true;
     }},
    {"listLocalModels",
     [](TamborilController& c, const json&) {
       c.sendModelList();
       return true;
     }},
    {"selectModel",
     [](TamborilController& c, const json& body) {
       if (const std::string* name = fields::string(body, "name")) c.selectModel(*name);
       return true;
     }},
    {"setSettings",
     [](TamborilController& c, const json& body) {
       c.applySettings(body);
       return true;
     }},
    {"pickInputFile",
     [](TamborilController& c, const json&) {
       c.pickInputFile();
       return true;
     }},
    {"clearInputFile",
     [](TamborilController& c, const json&) {
       c.useLiveInput();
       return true;
     }},
    {"startDemo",
     [](TamborilController& c, const json& body) {
       if (const auto index = fields::int64(body, "index")) c.startDemo(*index);
       return true;
     }},
    {"togglePlay",
     [](TamborilController& c, const json& body) {
       // Without a value the message is a toggle; with one it is an explicit request. A value that
       // is present but not a boolean changes nothing, so a malformed request is not taken for a
       // toggle.
       if (!fields::present(body, "value")) {
         c.setPlaying(!c.isPlaying());
       } else if (const auto play = fields::boolean(body, "value")) {
         c.setPlaying(*play);
       }
       return true;
     }},
    {"resetModel",
     [](TamborilController& c, const json&) {
       c.resetModelThen(nullptr);
       return true;
     }},
    {"listDevices",
     [](TamborilController& c, const json&) {
       c.sendDevices();
       return true;
     }},
    {"setInputDevice",
     [](TamborilController& c, const json& body) {
       if (const auto id = fields::uint32(body, "id")) c.chooseInputDevice(*id);
       return true;
     }},
    {"setOutputDevice",
     [](TamborilController& c, const json& body) {
       if (const auto id = fields::uint32(body, "id")) c.chooseOutputDevice(*id);
       return true;
     }},
    {"saveAudio",
     [](TamborilController& c, const json&) {
       c.saveAudio();
       return true;
     }},
    {"saveTokens",
     [](TamborilController& c, const json&) {
       c.saveTokens();
       return true;
     }},
    {"startCalibration",
     [](TamborilController& c, const json& body) {
       c.startCalibration(body);
       return true;
     }},
    {"confirmManualCalibration",
     [](TamborilController& c, const json&) {
       c.confirmManualCalibration();
       return true;
     }},
    {"applyEstimatedOffset",
     [](TamborilController& c, const json&) {
       c.applyEstimatedOffset();
       return true;
     }},
    {"cancelCalibration",
     [](TamborilController& c, const json&) {
       c.cancelCalibration();
       return true;
     }},
    {"setUiPref", [](TamborilController& c, const json& body) { return c.handleUiPrefMessage(body); }},
};

}  // namespace

// Built once, on the first call, from the dispatch table itself, so a new row is reported here
// without a second list to maintain. The views are copied into owned strings for the callers.
const std::vector<std::string>& TamborilController::messageTypes() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> out;
    for (const Route& route : kRoutes) out.emplace_back(route.type);
    return out;
  }();
  return types;
}

// Answers whether the message was consumed; false hands it back to the page host. The table is
// searched before onboarding is asked, so a type found in both goes to the table.
bool TamborilController::handleScriptMessage(const std::string& type, const json& body) {
  if (shut_down_) return false;  // nothing more reaches the processor; the host still logs
  // The first matching row wins, and an empty type matches no row.
  const Route* route = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                    [&](const Route& r) { return !type.empty() && r.type == type; });
  // This flag only decides whether the slow state follows; a handler that answers false has still
  // consumed the message. Among the routes only setUiPref can answer false.
  bool push = true;
  if (route != std::end(kRoutes)) {
    push = route->handler(*this, body);
  } else if (!onboarding_->handleMessage(type, body, native_window_)) {
    return false;  // the page host's built-ins
  }
  if (push) sendSlowState();
  return true;
}

// Sets the text prompt. A missing or non-string value changes nothing. The text "jazz" makes
// current_prompt_ {"kind": "text", "name": "jazz"}, and an empty text makes it null.
void TamborilController::handleTextPromptMessage(const json& body) {
  const std::string* text = fields::string(body, "value");
  if (!text) return;
  processor_->set_text_prompt(*text);
  current_prompt_ = text->empty() ? json(nullptr) : json{{"kind", "text"}, {"name", *text}};
  // The style variants picked for the earlier prompt must not carry over to the new one.
  resetStyleTweaks();
}

// Adds the named role to the current set or takes it out. The set is read back from the
// processor's target role, not from last_roles_, so the toggle works on what is really in force.
// An unknown name has bit 0 and is ignored.
void TamborilController::handleToggleRoleMessage(const json& body) {
  const std::string* role = fields::string(body, "role");
  const int bit = role ? roleBit(*role) : 0;
  if (bit == 0) return;
  json current = rolesForTargetRole(processor_->target_role_.load());
  json next = json::array();
  bool found = false;
  for (const auto& name : current) {
    if (name == *role) {
      found = true;
    } else {
      next.push_back(name);
    }
  }
  // A role that was not in the set is added at the end; one that was there has already been left
  // out of next.
  if (!found) next.push_back(*role);
  applyParam(57, static_cast<float>(targetRoleForRoles(next)));
}

// Switches between no roles and the last chosen ones. With roles in force next stays empty and the
// set is cleared; with none, last_roles_ comes back. applyParam remembers only non-empty sets, so
// clearing does not wipe the memory. Before any role was chosen, the set for target role 6 is
// used.
void TamborilController::handleToggleAutoRoleMessage() {
  const json current = rolesForTargetRole(processor_->target_role_.load());
  json next = json::array();
  if (current.empty()) next = last_roles_.empty() ? rolesForTargetRole(6) : last_roles_;
  applyParam(57, static_cast<float>(targetRoleForRoles(next)));
}

// Changes one preference by reading the whole dictionary, editing one key and writing it back, so
// the other preferences survive. A missing key name or a value with a null inside is refused with
// false, and then neither the settings nor the page hear of it.
bool TamborilController::handleUiPrefMessage(const json& body) {
  const std::string* key = fields::string(body, "key");
  if (!key) return false;
  json prefs = settings().get_dictionary(kUiPrefsKey);
  // A stored value of another kind is replaced by an empty object, since the keyed access below
  // needs one.
  if (!prefs.is_object()) prefs = json::object();
  auto value = body.find("value");
  if (value == body.end() || value->is_null()) {
    // A missing or null value means removal; erasing a key that is not there does no harm.
    prefs.erase(*key);
  } else {
    // What the settings keep must be a value without null anywhere.
    if (containsNull(*value)) return false;
    prefs[*key] = *value;
  }
  settings().set_dictionary(kUiPrefsKey, prefs);
  return true;
}

void TamborilController::applySettings(const json& body) {
  // A field of the wrong kind leaves the whole message without effect.
  const auto capacity = fields::int32(body, "virtualCapacity");
  // All three results are checked together before the first assignment, so a bad gain cannot leave
  // a new capacity behind in config_.
  const auto gain = fields::number(body, "loopbackGain");
  const auto tokens = fields::boolean(body, "loopbackTokens");
  if (!capacity || !gain || !tokens) return;
  if (fields::present(body, "virtualCapacity")) config_.virtual_capacity = *capacity;
  if (fields::present(body, "loopbackGain")) config_.loopback_gain = fields::toFloat(*gain);
  if (fields::present(body, "loopbackTokens")) config_.loopback_tokens = *tokens;
  // The running processor does not see config_ change: a restart copies it and hands the copy to
  // init. This also runs when the message held none of the three fields.
  restartProcessor();
}

}  // namespace tamboril::app
