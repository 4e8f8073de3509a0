/*
 * Carries out the requests of the page and answers by pushing JSON state to it. handleMessage
 * picks the operation; most operations call the downloader or the model manager, whose callbacks
 * arrive later on the main queue and push the progress and the result. The object keeps the last
 * remote list, the descriptions found so far and the downloads under way. None of this is locked,
 * so calls must come from the main queue as well. Since a callback can arrive after the object is
 * gone, each one checks a weak copy of alive_ before it touches a member.
 */
#include "library/verdel_onboarding.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "library/library_context.h"
#include "library/model_names.h"
#include "library/paths.h"
#include "library/verdel_model_downloader.h"
#include "library/verdel_model_manager.h"
#include "platform/log.h"
#include "platform/atomic_file.h"
#include "platform/settings.h"

namespace tamboril::library {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::system_log;

namespace {

// A missing field, a field of another type and a body that is no object all give nothing, so
// callers have one case to handle.
std::optional<std::string> string_field(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Starts from an explicit object so that an empty map becomes {} and not null.
json descriptions_json(const std::map<std::string, std::string>& map) {
  json out = json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace

// Compact, on one line. Bytes that aren't valid UTF-8, possible in file names, are replaced; with
// the default handler dump() would throw.
std::string pageJSONText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The value in alive_ is unused; what counts is its lifetime, which ends with this object and
// makes the weak copies in pending callbacks expire.
VerdelOnboarding::VerdelOnboarding(int app, SendState send_state)
    : app_(app), send_state_(std::move(send_state)), alive_(std::make_shared<int>(0)) {
  // Must precede any use of prefix(), which reads the downloader's profile and not app_.
  VerdelModelDownloader::setApp(app);
  clipboard_ = makeGtkClipboard();
}

VerdelOnboarding::~VerdelOnboarding() = default;

void VerdelOnboarding::push(const json& state) {
  if (send_state_) send_state_(state);
}

std::string VerdelOnboarding::prefix() const { return VerdelModelDownloader::modelPrefix(); }

// ---- messages ----

bool VerdelOnboarding::handleMessage(const std::string& type, const json& body, void* window) {
  if (type == "listLocalModels") {
    sendLocalModels();
  } else if (type == "listRemoteModels") {
    listRemoteModels();
  } else if (type == "modelsSeen") {
    if (body.is_object() && body.contains("names") && body["names"].is_array()) markModelsSeen(body["names"]);
  } else if (type == "downloadModel") {
    if (auto name = string_field(body, "name")) downloadModel(*name);
  } else if (type == "deleteModel") {
    if (auto name = string_field(body, "name")) deleteModel(*name);
  } else if (type == "initResources") {
    // A missing modelName is fine here: it asks for the resources alone.
    initResources(string_field(body, "modelName"));
  } else if (type == "selectDownloadFolder") {
    selectDownloadFolderWithWindow(window);
  } else if (type == "copyToClipboard") {
    if (auto text = string_field(body, "text")) {
      if (clipboard_) clipboard_->setText(*text);
    }
  } else {
    // Only an unknown type gives false. A known message that lacks its field does nothing but
    // still counts as handled.
    return false;
  }
  return true;
}

// ---- local models ----

void VerdelOnboarding::withModelsDirectory(const std::function<void(const std::string& folder)>& body) {
  // Runs the body before returning, which is why callers can let it capture their locals by
  // reference.
  body(VerdelModelManager::currentModelsDirectory());
}

// Keeps the names that start with the profile's prefix, in the sorted order of the listing.
std::vector<std::string> VerdelOnboarding::appModelsInDirectory(const std::string& folder) const {
  const std::string p = prefix();
  std::vector<std::string> kept;
  for (auto& name : VerdelModelManager::listLocalModelsInDirectory(folder)) {
    if (name.compare(0, p.size(), p) == 0) kept.push_back(std::move(name));
  }
  return kept;
}

std::vector<std::string> VerdelOnboarding::localModels() {
  std::vector<std::string> names;
  withModelsDirectory([&](const std::string& folder) {
    std::error_code ec;
    // Creates the folder first so that a new installation lists as empty instead of logging a
    // failure. If creation fails, the listing below comes back empty anyway.
    fs::create_directories(folder, ec);
    names = appModelsInDirectory(folder);
    if (app_ != VerdelDownloaderAppZentra3) return;
    for (const auto& name : names) {
      std::ifstream in(folder + "/" + name + "/description.json", std::ios::binary);
      // Also the way out for a model that is a bare function file, since nothing can be opened
      // beneath it.
      if (!in) continue;
      std::stringstream data;
      data << in.rdbuf();
      // Replaces a description fetched earlier from the remote side. If no text can be read from
      // the file, the earlier one stays.
      if (auto text = VerdelModelDownloader::descriptionFromJSONData(data.str())) descriptions_[name] = *text;
    }
  });
  return names;
}

void VerdelOnboarding::sendLocalModels() {
  // Has to run before descriptions_ is read below, because localModels() adds the descriptions it
  // finds on disk.
  std::vector<std::string> names = localModels();
  push(json{{"localModels", names}, {"modelDescriptions", descriptions_json(descriptions_)}});
}

json VerdelOnboarding::initialState() {
  // When the resources are invalid, localModels() isn't called at all, so the models folder is not
  // created and no descriptions are read.
  bool valid = VerdelModelDownloader::areSharedResourcesValid() && !localModels().empty();
  std::string path = LibraryContext::settings().get_string(VerdelModelManager::kFolderPathKey, "");
  if (path.empty()) path = quillon::paths::get_verdel_home();
  return json{{"resourcesMissing", !valid}, {"downloadPath", path}};
}

// ---- remote models and the seen record ----

void VerdelOnboarding::listRemoteModels() {
  std::weak_ptr<int> alive = alive_;
  VerdelModelDownloader::listRemoteModelsWithCompletion(
      [this, alive](std::vector<std::string> names, std::optional<LibraryError> error) {
        if (alive.expired()) return;
        if (error) {
          push(json{{"remoteModelsError", error->description},
                    {"resourcesProgress", FailedProgress(*error, 0, "Couldn't list models")}});
          return;
        }
        // Runs in a later turn of the main queue, so the object may have gone in between and alive
        // is checked again.
        LibraryContext::onMain([this, alive, names] {
          if (alive.expired()) return;
          // Must be set before newModels(), which compares this list with the seen record.
          remote_models_ = names;
          push(json{{"remoteModels", names}, {"newModels", newModels()}});
        });
        if (app_ != VerdelDownloaderAppZentra3) return;
        VerdelModelDownloader::fetchRemoteModelDescriptions(
            names, [this, alive](VerdelModelDownloader::Descriptions found) {
              if (alive.expired() || found.empty()) return;
              // Merged into the map rather than replacing it, so descriptions of models that exist
              // only locally survive. The push then sends the whole map.
              for (auto& [name, text] : found) descriptions_[name] = text;
              push(json{{"modelDescriptions", descriptions_json(descriptions_)}});
            });
      });
}

std::string VerdelOnboarding::SeenModelsPath() { return quillon::paths::get_verdel_home() + "/seen_models.json"; }

// A missing file, broken JSON and JSON that is no object all read as an empty record, so callers
// can look up and assign a prefix without further checks.
json VerdelOnboarding::ReadSeenModels() {
  std::ifstream in(SeenModelsPath(), std::ios::binary);
  if (!in) return json::object();
  std::stringstream data;
  data << in.rdbuf();
  json record = json::parse(data.str(), nullptr, false);
  return record.is_object() ? record : json::object();
}

// Replaces the whole file. Callers must start from ReadSeenModels() and change just their own
// prefix, or the entries of other profiles would be lost.
void VerdelOnboarding::WriteSeenModels(const json& record) {
  std::error_code ec;
  fs::create_directories(quillon::paths::get_verdel_home(), ec);
  // Pretty-printed; object keys come out sorted.
  platform::write_file_atomically(SeenModelsPath(), record.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

// Gives the remote models that are neither in the seen record nor installed. With "p-a" seen,
// "p-b" installed and "p-a", "p-b", "p-c" remote, the result is "p-c". It gives nothing until a
// remote list has arrived. Despite its name it can also write: see the case without an entry
// below.
std::vector<std::string> VerdelOnboarding::newModels() {
  if (!remote_models_) return {};
  json record = ReadSeenModels();
  const std::string p = prefix();
  std::set<std::string> known;
  for (auto& n : localModels()) known.insert(n);
  auto entry = record.find(p);
  if (entry != record.end() && entry->is_array()) {
    for (const auto& n : *entry) {
      if (n.is_string()) known.insert(n.get<std::string>());
    }
    std::vector<std::string> fresh;
    // Walks the remote list and not the set, so the result keeps the order of the listing.
    for (const auto& n : *remote_models_) {
      if (!known.count(n)) fresh.push_back(n);
    }
    return fresh;
  }
  // No entry for this prefix yet: everything remote or installed now becomes the starting point
  // and nothing is called new. Otherwise a first run would mark the whole catalogue as new.
  for (const auto& n : *remote_models_) known.insert(n);
  record[p] = std::vector<std::string>(known.begin(), known.end());  // a set iterates in byte order
  WriteSeenModels(record);
  return {};
}

// Adds names to the entry of this profile and never removes any. Names without the profile's
// prefix and values that aren't strings are ignored.
void VerdelOnboarding::markModelsSeen(const json& names) {
  json record = ReadSeenModels();
  const std::string p = prefix();
  std::set<std::string> seen;
  auto entry = record.find(p);
  if (entry != record.end() && entry->is_array()) {
    for (const auto& n : *entry) {
      if (n.is_string()) seen.insert(n.get<std::string>());
    }
  }
  for (const auto& n : names) {
    if (n.is_string() && n.get<std::string>().compare(0, p.size(), p) == 0) seen.insert(n.get<std::string>());
  }
  record[p] = std::vector<std::string>(seen.begin(), seen.end());
  WriteSeenModels(record);
  // Worked out afresh from the record just written, so the page gets what is still unseen.
  push(json{{"newModels", newModels()}});
}

// ---- downloads and deletion ----

void VerdelOnboarding::downloadModel(const std::string& name) {
  // Names reach URLs and folders: only a well-formed name of this profile.
  if (!isAcceptableModelName(name, prefix())) return;
  // A second download of the same model while one runs would interleave.
  if (!downloading_.insert(name).second) return;
  std::weak_ptr<int> alive = alive_;
  VerdelModelDownloader::downloadModel(
      name,
      [this, alive, name](const std::string& text, double fraction) {
        if (alive.expired()) return;
        push(json{{"downloadProgress",
                   {{"status", "downloading"}, {"percent", fraction}, {"text", text}, {"modelName", name}}}});
      },
      [this, alive, name](bool success, std::optional<LibraryError> error) {
        if (alive.expired()) return;
        // Cleared on success and on failure alike; otherwise the same model could not be
        // downloaded again while this object lives.
        downloading_.erase(name);
        if (success) {
          push(json{{"downloadProgress",
                     {{"status", "success"}, {"percent", 1.0}, {"text", "Download Complete!"}, {"modelName", name}}}});
          sendLocalModels();
        } else {
          // Covers both a failure without an error and an error with an empty description, so the
          // page always has text to show.
          std::string text = error && !error->description.empty() ? error->description : "Download Failed";
          push(
              json{{"downloadProgress", {{"status", "error"}, {"percent", 0.0}, {"text", text}, {"modelName", name}}}});
        }
      });
}

void VerdelOnboarding::deleteModel(const std::string& name) {
  // Refuses names that could lead out of the models folder, such as "a/b" or "..", as well as
  // hidden entries. The empty test comes first because name[0] is read last.
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return;
  bool listed = false;
  withModelsDirectory([&](const std::string& folder) {
    // Only what the local listing shows may be deleted.
    std::vector<std::string> names = appModelsInDirectory(folder);
    if (std::find(names.begin(), names.end(), name) == names.end()) return;
    listed = true;
    std::error_code ec;
    fs::remove_all(fs::path(folder) / name, ec);  // a symbolic link is removed, not followed
    if (ec) system_log("VerdelOnboarding: Failed to delete model %s: %s", name.c_str(), ec.message().c_str());
  });
  // Sent even if the removal failed, so the page shows what is really still on disk. A name that
  // wasn't listed gets no answer.
  if (listed) sendLocalModels();
}

// ---- first-run flow ----

json VerdelOnboarding::FailedProgress(const LibraryError& error, double percent, const std::string& fallback) {
  json record{
      {"status", "error"}, {"percent", percent}, {"text", error.description.empty() ? fallback : error.description}};
  // Present only when the error carries a command, so the page can test for the key.
  if (error.command) record["command"] = *error.command;
  return record;
}

// Installs the shared resources and then, if a model is named, downloads it. The second step
// starts only from the successful completion of the first, and both report under resourcesProgress
// as one bar from 0 to 1. An empty name is treated like none.
void VerdelOnboarding::initResources(const std::optional<std::string>& model_name) {
  const bool with_model = model_name && !model_name->empty();
  // Checked before initializing_ is set, so a refused name doesn't block a later attempt.
  if (with_model && !isAcceptableModelName(*model_name, prefix())) return;
  if (initializing_) return;  // one first-run flow at a time
  // Each path that ends the flow must clear this again, or no further attempt could start; they do
  // so before pushing their final state.
  initializing_ = true;
  const std::string name = with_model ? *model_name : "";
  const std::string resources = quillon::paths::get_resources_dir();
  std::weak_ptr<int> alive = alive_;
  push(json{{"resourcesProgress", {{"status", "downloading"}, {"percent", 0.0}}}});
  VerdelModelDownloader::initializeSharedResourcesWithProgress(
      [this, alive, with_model](const std::string& text, double f) {
        if (alive.expired()) return;
        const char* heading = with_model ? "Step 1 of 2: Installing resources" : "Installing resources";
        // With a model to follow, this step fills the first half of the bar: f = 0.4 shows as 0.2.
        // Without one it shows as 0.4.
        push(json{{"resourcesProgress",
                   {{"status", "downloading"},
                    {"percent", with_model ? 0.5 * f : f},
                    {"text", std::string(heading) + "\n" + text}}}});
      },
      [this, alive, with_model, name, resources](bool success, std::optional<LibraryError> error) {
        if (alive.expired()) return;
        if (!success) {
          initializing_ = false;
          push(json{{"resourcesProgress", FailedProgress(error.value_or(LibraryError{}), 0, "Initialization Failed")}});
          return;
        }
        if (!with_model) {
          initializing_ = false;
          if (load_resources_) load_resources_(resources);
          push(json{
              {"resourcesMissing", false},
              {"resourcesProgress", {{"status", "success"}, {"percent", 1.0}, {"text", "Initialization Completed!"}}}});
          return;
        }
        // Calls the downloader directly and not this class's downloadModel, whose progress would
        // go out as downloadProgress.
        VerdelModelDownloader::downloadModel(
            name,
            [this, alive](const std::string& text, double f) {
              if (alive.expired()) return;
              // The second half of the bar: f = 0 continues at 0.5 and f = 0.4 shows as 0.7.
              push(json{{"resourcesProgress",
                         {{"status", "downloading"},
                          {"percent", 0.5 + 0.5 * f},
                          {"text", "Step 2 of 2: Downloading model\n" + text}}}});
            },
            [this, alive, name, resources](bool ok, std::optional<LibraryError> err) {
              if (alive.expired()) return;
              initializing_ = false;
              if (!ok) {
                // Reported at 0.5 because the resources are already installed and the bar had
                // reached the half.
                push(json{
                    {"resourcesProgress", FailedProgress(err.value_or(LibraryError{}), 0.5, "Model download failed")}});
                return;
              }
              if (!load_resources_ || !load_resources_(resources)) {
                system_log("VerdelOnboarding: Failed to load resources after onboarding download");
              }
              push(json{
                  {"resourcesMissing", false},
                  {"resourcesProgress", {{"status", "success"}, {"percent", 1.0}, {"text", "Onboarding Completed!"}}}});
              // The new list goes out before the selection, so the page knows the model by the
              // time it is selected.
              sendLocalModels();
              if (select_model_) select_model_(name);
            });
      });
}

// ---- models folder choice ----

void VerdelOnboarding::selectDownloadFolderWithWindow(void* window) {
  std::weak_ptr<int> alive = alive_;
  VerdelModelManager::selectDownloadFolderWithParentWindow(
      window,
      [this, alive](std::optional<std::string> path, std::optional<std::string>, std::optional<LibraryError> error) {
        if (alive.expired()) return;
        // Without a path the user either cancelled, which brings no error, or the folder couldn't
        // be resolved. The page is told nothing in both cases.
        if (!path) {
          if (error) system_log("VerdelOnboarding: Failed to create folder bookmark: %s", error->description.c_str());
          return;
        }
        std::string resources = *path + "/resources";
        std::error_code ec;
        // symlink_status doesn't follow links, so even a link whose target is missing counts as
        // present. A chosen folder without a "resources" entry uses the default resources folder.
        if (!fs::exists(fs::symlink_status(resources, ec))) resources = quillon::paths::get_resources_dir();
        if (load_resources_ && load_resources_(resources)) {
          // Stored only after the resources have loaded, so a folder that failed to load is not
          // remembered.
          LibraryContext::settings().set_string(VerdelModelDownloader::kCustomResourcesPathKey, resources);
        } else {
          system_log("VerdelOnboarding: Failed to load resources from %s", resources.c_str());
        }
        // Report whether the resources are really there.
        push(json{{"downloadPath", *path}, {"resourcesMissing", !VerdelModelDownloader::areSharedResourcesValid()}});
        sendLocalModels();
        std::vector<std::string> models = appModelsInDirectory(*path);
        // The list is sorted, so this selects the first model of the profile by name. With no
        // model in the folder the selection is left as it was.
        if (!models.empty() && select_model_) select_model_(models.front());
      });
}

}  // namespace tamboril::library
