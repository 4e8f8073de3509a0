/*
 * Finds the models folder in use, lists the models in it and lets the user choose another one. The
 * choice lives in the settings, and resolveBookmark checks it against the disk on each call, so a
 * folder that has since been removed gives way to the default one. The picker is shared and
 * guarded by a mutex, while settings are written on the main queue.
 */
#include "library/verdel_model_manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "library/library_context.h"
#include "library/paths.h"
#include "library/text_format.h"
#include "platform/log.h"

namespace tamboril::library {

namespace {

std::mutex g_picker_mutex;
std::shared_ptr<FolderPicker> g_picker;

// Creates the default picker on first use. The returned copy keeps the picker alive even if
// setFolderPicker replaces it meanwhile.
std::shared_ptr<FolderPicker> picker() {
  std::lock_guard<std::mutex> lock(g_picker_mutex);
  if (!g_picker) g_picker = makeGtkFolderPicker();
  return g_picker;
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A missing or unreadable folder gives an empty list, just as an empty folder does; only the log
// tells them apart.
std::vector<std::string> VerdelModelManager::listLocalModelsInDirectory(const std::optional<std::string>& folder) {
  std::vector<std::string> names;
  if (!folder) return names;
  DIR* d = ::opendir(folder->c_str());
  if (!d) {
    int err = errno;
    platform::system_log("VerdelModelManager: failed to list directory %s: %s", folder->c_str(), std::strerror(err));
    return names;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = *folder + "/" + name;
    if (is_directory(full)) {
      if (quillon::paths::is_valid_model_dir(full)) names.push_back(name);
    } else {
      // A bare function file counts as a model: its extension is exactly "mlxfn".
      size_t dot = name.rfind('.');
      // "foo.mlxfn" has its last dot at 3 and passes; ".mlxfn" has it at 0 and "a.mlxfn.bak" ends
      // in ".bak", so both are left out.
      if (dot != std::string::npos && dot > 0 && name.compare(dot, std::string::npos, ".mlxfn") == 0) {
        names.push_back(name);
      }
    }
  }
  ::closedir(d);
  sortCaseInsensitive(names);
  return names;
}

std::string VerdelModelManager::defaultModelsDirectory() { return quillon::paths::get_models_dir(); }

std::optional<std::string> VerdelModelManager::resolveBookmark() {
  std::string bookmark = LibraryContext::settings().get_string(kBookmarkKey, "");
  if (bookmark.empty() || !is_directory(bookmark)) return std::nullopt;
  return bookmark;
}

std::string VerdelModelManager::currentModelsDirectory() {
  if (auto folder = resolveBookmark()) return *folder;
  return defaultModelsDirectory();
}

// Passing null brings the default picker back on the next use.
void VerdelModelManager::setFolderPicker(std::shared_ptr<FolderPicker> p) {
  std::lock_guard<std::mutex> lock(g_picker_mutex);
  g_picker = std::move(p);
}

void VerdelModelManager::selectDownloadFolderWithParentWindow(void* parent_window, SelectCompletion completion) {
  FolderPicker::Request request;
  request.parent_window = parent_window;
  request.start_folder = resolveBookmark().value_or(defaultModelsDirectory());
  request.message = "Select a folder for model search path.";
  picker()->pick(request, [completion](std::optional<std::string> folder) {
    if (!folder) {
      // Three empty values mean that no folder was picked, which is not an error.
      LibraryContext::onMain([completion] { completion(std::nullopt, std::nullopt, std::nullopt); });
      return;
    }
    // The bookmark is the folder's canonical path.
    char resolved[PATH_MAX];
    if (!::realpath(folder->c_str(), resolved) || !is_directory(resolved)) {
      int err = errno ? errno : ENOTDIR;
      LibraryError error{kFileErrorDomain, err, std::strerror(err), std::nullopt};
      LibraryContext::onMain([completion, error] { completion(std::nullopt, std::nullopt, error); });
      return;
    }
    std::string bookmark = resolved;
    std::string path = *folder;
    // Both settings are stored before the completion runs, so currentModelsDirectory() already
    // sees the new folder there.
    LibraryContext::onMain([completion, bookmark, path] {
      platform::Settings& settings = LibraryContext::settings();
      settings.set_string(kBookmarkKey, bookmark);
      settings.set_string(kFolderPathKey, path);
      completion(path, bookmark, std::nullopt);
    });
  });
}

}  // namespace tamboril::library
