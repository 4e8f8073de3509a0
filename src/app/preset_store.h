#pragma once
// The preset files: the factory list in the bundle's "presets" folder (read
// once) and the user presets in the home folder's "tamboril_presets" (one
// JSON file per preset, named by a lower-case UUID, plus ".order.json" for the
// user's order), read afresh by every call. The store knows nothing of the
// processor or the page: the controller hands it tokens and roles and pushes
// what it returns.
//
// Main thread only.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tamboril::app {

// What a selected preset applies.
struct PresetSelection {
  std::vector<int> tokens;       // for the processor's set_style_tokens
  nlohmann::json roles;          // role names in normal form, for the target role
  nlohmann::json currentPrompt;  // {"kind": "preset", "name", "id", "roles"}
};

// The outcome of a save.
struct PresetSaveResult {
  enum class Outcome {
    Nothing,  // every token masked: no file, no reply
    Saved,    // `id` names the new preset; the order file was rewritten
    Failed,   // `message` is the text for the page's "preset" error
  };
  Outcome outcome = Outcome::Nothing;
  std::string id;
  std::string message;
};

class PresetStore {
 public:
  static constexpr char kUserFolderName[] = "tamboril_presets";
  static constexpr char kOrderFileName[] = ".order.json";
  static constexpr char kFactoryFileName[] = "presets.json";

  // `factory_folder`: the bundle's "presets" folder.
  explicit PresetStore(std::string factory_folder);

  // --- Folders ---
  const std::string& presetsDir() const { return factory_folder_; }
  // The home folder's "tamboril_presets" (from the environment, every call).
  static std::string userPresetsDir();
  static std::string userPresetOrderPath();

  // --- Lookup ---
  // The factory groups as read at first use; an empty array when the file is
  // missing or not a JSON array.
  const nlohmann::json& factoryPresetGroups();
  // The first factory preset object whose "id" equals `id`, or nullptr.
  const nlohmann::json* factoryPresetWithId(const std::string& id);
  // The folder of the preset `id`: the factory folder for a factory id, the
  // user folder for a user preset id, else "".
  std::string dirForPresetId(const std::string& id);
  // A non-empty id that is no factory id, holds no "/" and no control
  // character, does not start with "." and names an existing "<id>.json".
  bool isUserPresetId(const std::string& id);
  // The factory preset, or the parsed user file; only objects whose "tokens"
  // is an array count.
  std::optional<nlohmann::json> presetWithId(const std::string& id);
  // A factory preset's preview file, or "": the first file of the factory
  // folder (names in natural order) whose name without its extension is
  // `id` and whose extension is not "json" in any letter case.
  std::string previewPathForId(const std::string& id);

  // --- User order ---
  // Ids named by the order file first, then the others by "created".
  std::vector<std::string> orderedUserPresetIds();
  // Writes orderedUserPresetIds() to the order file; false when it fails.
  bool writeUserPresetOrder();
  // The elements of `ids` that are current user ids (each once), then the
  // remaining ids in their current order; written to the order file.
  bool reorderUserPresets(const nlohmann::json& ids);

  // --- The page's list ---
  // "promptPresets": every factory group in file order, then the user group.
  nlohmann::json promptPresets();
  // {"id", "title", "hasPreview", "roles"} per id naming a valid preset.
  nlohmann::json presetSummariesForIds(const std::vector<std::string>& ids);
  // The preset's roles in normal form: "bass", "drums", "other" in this
  // order, each at most once; all three when "roles" is missing or not an
  // array.
  static nlohmann::json presetRoles(const nlohmann::json& preset);

  // --- Operations ---
  // What selecting `id` applies; none without a preset or without tokens.
  std::optional<PresetSelection> selectionForId(const std::string& id);
  // False while the text encoder is busy (status 1); else whether any token
  // is 0 or more.
  static bool presetSaveable(int text_encoder_status, const std::vector<int>& preset_tokens);
  // Saves a new user preset from `tokens` and `roles` (names) with `title`.
  PresetSaveResult saveUserPresetWithTitle(const std::string& title, const std::vector<int>& tokens,
                                           const nlohmann::json& roles);
  // Gives a valid user preset a new title (other keys kept). On success the
  // current prompt's "name" follows when its "id" is `id`, the order file is
  // rewritten and true is returned (push the list then).
  bool renameUserPreset(const std::string& id, const std::string& title, nlohmann::json& currentPrompt);
  // Removes a user preset's file (a failure is ignored). The current prompt
  // turns "unsaved" when its "id" is `id`; the order file is rewritten.
  // False when `id` is no user preset id (nothing done).
  bool deleteUserPreset(const std::string& id, nlohmann::json& currentPrompt);

  // A token value as the processor takes it: numbers are truncated and
  // clamped to the int range, numeric strings read as numbers, anything
  // else is -1 (masked).
  static int tokenValue(const nlohmann::json& value);

 private:
  std::string factory_folder_;
  std::optional<nlohmann::json> factory_groups_;
};

// Finder-like name order: letters without regard to case, runs of digits by
// their value; names equal that way fall back to byte order.
bool naturalNameLess(const std::string& a, const std::string& b);

}  // namespace tamboril::app
