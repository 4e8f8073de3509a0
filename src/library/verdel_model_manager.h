#pragma once
// Local models: lists the models of a folder, names the default models
// folder, and lets the user choose another models folder, remembered in the
// settings ("bookmark": the folder's canonical path, resolved by checking
// that it is still a folder). Class-level operations only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/folder_picker.h"
#include "library/library_error.h"

namespace tamboril::library {

class VerdelModelManager {
 public:
  static constexpr char kBookmarkKey[] = "Quillon_ModelFolderBookmark";
  static constexpr char kFolderPathKey[] = "Quillon_ModelFolderPath";

  using SelectCompletion = std::function<void(std::optional<std::string> path, std::optional<std::string> bookmark,
                                              std::optional<LibraryError> error)>;

  // Names of the models in `folder` (nothing: empty), sorted.
  static std::vector<std::string> listLocalModelsInDirectory(const std::optional<std::string>& folder);
  static std::string defaultModelsDirectory();

  // Shows the folder picker; the completion runs once, asynchronously, on
  // the main queue.
  static void selectDownloadFolderWithParentWindow(void* parent_window, SelectCompletion completion);

  // The stored folder when its bookmark still resolves to a folder.
  static std::optional<std::string> resolveBookmark();
  // The models folder in use: the chosen folder, else defaultModelsDirectory().
  static std::string currentModelsDirectory();

  // The picker used by selectDownloadFolderWithParentWindow (GTK by default).
  static void setFolderPicker(std::shared_ptr<FolderPicker> picker);
};

}  // namespace tamboril::library
