/*
 * Joins two sources of JSON presets behind one id lookup: a factory list cached on first use and
 * user files read again on each lookup. A factory id wins over a user file of the same name, and
 * rename and delete accept only user ids. Save, rename and delete touch the preset file first and
 * the order file second, because the order is rebuilt from what the folder then holds. JSON that
 * does not parse is treated as absent rather than reported.
 */
#include "app/preset_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "library/paths.h"
#include "platform/atomic_file.h"
#include "library/version_compare.h"

namespace tamboril::app {
namespace {

using nlohmann::json;

constexpr const char* kRoleNames[] = {"bass", "drums", "other"};

// Compact text with bad UTF-8 replaced rather than thrown on.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A file that cannot be opened and one that does not parse give the same empty result. With
// exceptions off, the parser returns a discarded value on a syntax error instead of throwing.
std::optional<json> readJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The names in `folder` (none when it cannot be opened), in natural order.
std::vector<std::string> listFolder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), naturalNameLess);
  return names;
}

// A name's extension: the text after its last "." (none for a leading dot).
void splitExtension(const std::string& name, std::string* stem, std::string* extension) {
  // "a.b.json" gives "a.b" and "json". ".order.json" still splits, into ".order" and "json", since
  // its last dot is not the first character.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    *stem = name;
    extension->clear();
    return;
  }
  *stem = name.substr(0, dot);
  *extension = name.substr(dot + 1);
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string text) {
  for (char& c : text) c = lowerAscii(c);
  return text;
}

// An id that may name a file in the user folder: no path separator, no
// hidden or relative name, nothing that cuts or bends a path.
bool isSafeFileId(const std::string& id) {
  if (id.empty() || id.front() == '.') return false;
  for (const char c : id) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative without the cast and be
    // refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

json currentPromptName(const json& prompt) {
  if (prompt.is_object()) {
    const auto it = prompt.find("name");
    if (it != prompt.end() && it->is_string()) return *it;
  }
  return "";
}

bool promptNamesId(const json& prompt, const std::string& id) {
  if (!prompt.is_object()) return false;
  const auto it = prompt.find("id");
  return it != prompt.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Preset files are the user's documents: readable by others, like any file
// they save.
bool writeFile(const std::string& path, const std::string& text) {
  return platform::write_file_atomically(path, text, 0644);
}

}  // namespace

bool naturalNameLess(const std::string& a, const std::string& b) {
  const int c = library::compareNaturally(a, b, /*fold_case=*/true);
  return c != 0 ? c < 0 : a < b;
}

PresetStore::PresetStore(std::string factory_folder) : factory_folder_(std::move(factory_folder)) {}

std::string PresetStore::userPresetsDir() { return quillon::paths::get_verdel_home() + "/" + kUserFolderName; }

std::string PresetStore::userPresetOrderPath() { return userPresetsDir() + "/" + kOrderFileName; }

// A failed read is cached too, as an empty array, so the file is not tried again during the
// store's lifetime. The array is not changed after that, which keeps pointers from
// factoryPresetWithId() valid as long as the store lives.
const json& PresetStore::factoryPresetGroups() {
  if (!factory_groups_) {
    std::optional<json> parsed = readJsonFile(factory_folder_ + "/" + kFactoryFileName);
    factory_groups_ = (parsed && parsed->is_array()) ? std::move(*parsed) : json::array();
  }
  return *factory_groups_;
}

const json* PresetStore::factoryPresetWithId(const std::string& id) {
  for (const json& group : factoryPresetGroups()) {
    if (!group.is_object()) continue;
    const auto presets = group.find("presets");
    if (presets == group.end() || !presets->is_array()) continue;
    for (const json& preset : *presets) {
      if (!preset.is_object()) continue;
      const auto pid = preset.find("id");
      if (pid != preset.end() && pid->is_string() && pid->get_ref<const std::string&>() == id) return &preset;
    }
  }
  return nullptr;
}

std::string PresetStore::dirForPresetId(const std::string& id) {
  if (factoryPresetWithId(id)) return factory_folder_;
  if (!isSafeFileId(id)) return {};
  const std::string folder = userPresetsDir();
  return isRegularFile(folder + "/" + id + ".json") ? folder : std::string();
}

bool PresetStore::isUserPresetId(const std::string& id) {
  // dirForPresetId() also answers for factory ids, so those have to be ruled out separately.
  return !factoryPresetWithId(id) && !dirForPresetId(id).empty();
}

std::optional<json> PresetStore::presetWithId(const std::string& id) {
  std::optional<json> preset;
  if (const json* factory = factoryPresetWithId(id)) {
    // A copy, so a caller that edits the result leaves the cached factory list alone.
    preset = *factory;
  } else if (isUserPresetId(id)) {
    preset = readJsonFile(userPresetsDir() + "/" + id + ".json");
  }
  if (!preset || !preset->is_object()) return std::nullopt;
  // selectionForId() relies on this check: it reads "tokens" with at(), which would throw if the
  // key were missing.
  const auto tokens = preset->find("tokens");
  if (tokens == preset->end() || !tokens->is_array()) return std::nullopt;
  return preset;
}

std::string PresetStore::previewPathForId(const std::string& id) {
  if (!factoryPresetWithId(id)) return {};
  for (const std::string& name : listFolder(factory_folder_)) {
    std::string stem, extension;
    splitExtension(name, &stem, &extension);
    // The "json" test keeps a JSON file from being offered as a preview: for the id "presets" the
    // factory list itself would match.
    if (stem != id || lowerAscii(extension) == "json") continue;
    const std::string path = factory_folder_ + "/" + name;
    if (isRegularFile(path)) return path;
  }
  return {};
}

// Takes ids out of pending in the order file's sequence, then sorts what is left by time. With
// files a, b and c created at 3, 1 and 2, and an order file ["c", "x", "c"], the result is c, b,
// a: x has no file and the second c is already taken.
std::vector<std::string> PresetStore::orderedUserPresetIds() {
  struct Entry {
    std::string id;
    double created;
  };
  std::vector<Entry> pending;
  for (const std::string& name : listFolder(userPresetsDir())) {
    // Leaves out the order file itself, whose extension is "json" as well.
    if (name.empty() || name.front() == '.') continue;
    std::string stem, extension;
    splitExtension(name, &stem, &extension);
    if (lowerAscii(extension) != "json") continue;
    // A file that is no valid preset or has no numeric "created" keeps 0 and sorts ahead of those
    // with a positive time; presetSummariesForIds() later drops the invalid ones.
    double created = 0.0;
    if (const std::optional<json> preset = presetWithId(stem)) {
      const auto it = preset->find("created");
      if (it != preset->end() && it->is_number()) created = it->get<double>();
    }
    pending.push_back({stem, created});
  }

  std::vector<std::string> ordered;
  if (const std::optional<json> order = readJsonFile(userPresetOrderPath()); order && order->is_array()) {
    for (const json& element : *order) {
      if (!element.is_string()) continue;
      const auto it = std::find_if(pending.begin(), pending.end(),
                                   [&](const Entry& e) { return e.id == element.get_ref<const std::string&>(); });
      if (it == pending.end()) continue;
      ordered.push_back(it->id);
      pending.erase(it);
    }
  }
  // Stable, so equal times keep the natural name order from listFolder().
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Entry& a, const Entry& b) { return a.created < b.created; });
  for (Entry& e : pending) ordered.push_back(std::move(e.id));
  return ordered;
}

// The old order is read before it is replaced, so listed ids keep their sequence, ids without a
// file disappear and new ones are added at the end.
bool PresetStore::writeUserPresetOrder() {
  return writeFile(userPresetOrderPath(), compact(json(orderedUserPresetIds())));
}

// Ids leave current as they are matched, so an unknown or repeated id is ignored and no preset is
// lost: current a, b, c with ids c, x, c, a gives c, a, b. If ids is not an array, the current
// order is written back.
bool PresetStore::reorderUserPresets(const json& ids) {
  std::vector<std::string> current = orderedUserPresetIds();
  std::vector<std::string> order;
  if (ids.is_array()) {
    for (const json& element : ids) {
      if (!element.is_string()) continue;
      const auto it = std::find(current.begin(), current.end(), element.get_ref<const std::string&>());
      if (it == current.end()) continue;
      order.push_back(std::move(*it));
      current.erase(it);
    }
  }
  for (std::string& id : current) order.push_back(std::move(id));
  return writeFile(userPresetOrderPath(), compact(json(order)));
}

json PresetStore::promptPresets() {
  json list = json::array();
  for (const json& group : factoryPresetGroups()) {
    if (!group.is_object()) continue;
    std::vector<std::string> ids;
    if (const auto presets = group.find("presets"); presets != group.end() && presets->is_array()) {
      for (const json& preset : *presets) {
        if (!preset.is_object()) continue;
        const auto id = preset.find("id");
        if (id != preset.end() && id->is_string()) ids.push_back(id->get<std::string>());
      }
    }
    const auto name = group.find("name");
    list.push_back({{"name", (name != group.end() && name->is_string()) ? *name : json("")},
                    {"user", false},
                    {"presets", presetSummariesForIds(ids)}});
  }
  // The user group carries no "name", and it is listed even when there are no user presets.
  list.push_back({{"user", true}, {"presets", presetSummariesForIds(orderedUserPresetIds())}});
  return list;
}

json PresetStore::presetSummariesForIds(const std::vector<std::string>& ids) {
  json summaries = json::array();
  for (const std::string& id : ids) {
    const std::optional<json> preset = presetWithId(id);
    if (!preset) continue;
    const auto title = preset->find("title");
    summaries.push_back({{"id", id},
                         {"title", (title != preset->end() && title->is_string()) ? *title : json(id)},
                         {"hasPreview", !previewPathForId(id).empty()},
                         {"roles", presetRoles(*preset)}});
  }
  return summaries;
}

// Collects roles as bits, which removes duplicates and fixes the order: ["other", "bass", "bass"]
// sets bits 2 and 0, mask 5, and gives ["bass", "other"]. Unknown names set nothing, and an empty
// array gives no roles, unlike a missing one.
json PresetStore::presetRoles(const json& preset) {
  unsigned mask = 0;
  const auto roles = preset.is_object() ? preset.find("roles") : preset.end();
  if (!preset.is_object() || roles == preset.end() || !roles->is_array()) {
    mask = 7;
  } else {
    for (const json& role : *roles) {
      if (!role.is_string()) continue;
      for (unsigned bit = 0; bit < 3; ++bit) {
        if (role.get_ref<const std::string&>() == kRoleNames[bit]) mask |= 1u << bit;
      }
    }
  }
  json names = json::array();
  for (unsigned bit = 0; bit < 3; ++bit) {
    if (mask & (1u << bit)) names.push_back(kRoleNames[bit]);
  }
  return names;
}

int PresetStore::tokenValue(const json& value) {
  double number = 0.0;
  // The library counts unsigned values as integers too, so they are handled first; a value above
  // the int64 range would turn negative if read as signed. 4294967296 becomes INT_MAX.
  if (value.is_number_integer() && value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(u);
  } else if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    return static_cast<int>(std::clamp<std::int64_t>(i, INT_MIN, INT_MAX));
  } else if (value.is_number_float()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const char* begin = text.c_str();
    char* end = nullptr;
    number = std::strtod(begin, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    // Only spaces or tabs may follow the number: "12.9 " is read and later cut to 12, while "12a"
    // gives -1.
    if (end == begin || *end != '\0') return -1;
  } else {
    return -1;
  }
  // NaN would fail both range tests below, and converting it or an out-of-range double to int is
  // undefined behaviour.
  if (std::isnan(number)) return -1;
  number = std::trunc(number);
  if (number >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (number <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(number);
}

std::optional<PresetSelection> PresetStore::selectionForId(const std::string& id) {
  const std::optional<json> preset = presetWithId(id);
  if (!preset) return std::nullopt;
  const json& tokens = preset->at("tokens");
  if (tokens.empty()) return std::nullopt;
  PresetSelection selection;
  selection.tokens.reserve(tokens.size());
  // Unreadable entries become -1 instead of being dropped, so every token keeps its position.
  for (const json& t : tokens) selection.tokens.push_back(tokenValue(t));
  selection.roles = presetRoles(*preset);
  const auto title = preset->find("title");
  selection.currentPrompt = {{"kind", "preset"},
                             {"name", (title != preset->end() && title->is_string()) ? *title : json(id)},
                             {"id", id},
                             {"roles", selection.roles}};
  return selection;
}

bool PresetStore::presetSaveable(int text_encoder_status, const std::vector<int>& preset_tokens) {
  if (text_encoder_status == 1) return false;
  return std::any_of(preset_tokens.begin(), preset_tokens.end(), [](int t) { return t >= 0; });
}

PresetSaveResult PresetStore::saveUserPresetWithTitle(const std::string& title, const std::vector<int>& tokens,
                                                      const json& roles) {
  PresetSaveResult result;
  if (std::none_of(tokens.begin(), tokens.end(), [](int t) { return t >= 0; })) return result;

  const std::string folder = userPresetsDir();
  std::error_code ec;
  // An existing folder sets no error; a failure stays in ec and is reported together with a failed
  // write below.
  std::filesystem::create_directories(folder, ec);

  gchar* uuid = g_uuid_string_random();
  const std::string id = uuid;
  g_free(uuid);

  const double created = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const json preset = {{"title", title}, {"tokens", tokens}, {"roles", roles}, {"created", created}};
  if (ec || !writeFile(folder + "/" + id + ".json", compact(preset))) {
    result.outcome = PresetSaveResult::Outcome::Failed;
    result.message = "Couldn't save the preset to " + folder;
    return result;
  }
  // The new id is not in the order file yet, so it goes behind the listed ones. A failure here
  // does not undo the save, since orderedUserPresetIds() finds the preset by its file.
  writeUserPresetOrder();
  result.outcome = PresetSaveResult::Outcome::Saved;
  result.id = id;
  return result;
}

bool PresetStore::renameUserPreset(const std::string& id, const std::string& title, json& currentPrompt) {
  // presetWithId() would also return a factory preset, so this check is what keeps a factory id
  // from being written to the user folder.
  if (!isUserPresetId(id)) return false;
  std::optional<json> preset = presetWithId(id);
  if (!preset) return false;
  (*preset)["title"] = title;
  // The prompt changes only after the file is written, so on failure both keep the old title.
  if (!writeFile(userPresetsDir() + "/" + id + ".json", compact(*preset))) return false;
  if (promptNamesId(currentPrompt, id)) currentPrompt["name"] = title;
  writeUserPresetOrder();
  return true;
}

bool PresetStore::deleteUserPreset(const std::string& id, json& currentPrompt) {
  // Needs only the file, not valid contents, so a damaged preset can be deleted though it cannot
  // be renamed.
  if (!isUserPresetId(id)) return false;
  std::error_code ec;
  std::filesystem::remove(userPresetsDir() + "/" + id + ".json", ec);
  if (promptNamesId(currentPrompt, id))
    currentPrompt = {{"kind", "unsaved"}, {"name", currentPromptName(currentPrompt)}};
  // Comes after the removal, so the id drops out of the order; if the removal failed, the file is
  // still there and its id stays listed.
  writeUserPresetOrder();
  return true;
}

}  // namespace tamboril::app
