#pragma once
// The folder chooser behind the models folder choice. The application uses
// a GTK file chooser; tests install their own picker.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamboril::library {

class FolderPicker {
 public:
  struct Request {
    void* parent_window = nullptr;  // a GtkWindow*, or nullptr for a floating panel
    std::string start_folder;
    std::string message;
  };
  // Called once with the chosen folder, or nothing when cancelled.
  using Done = std::function<void(std::optional<std::string> folder)>;

  virtual ~FolderPicker() = default;
  // Shows the chooser without blocking; `done` runs on the main loop.
  virtual void pick(const Request& request, Done done) = 0;
};

// A GtkFileChooserDialog choosing folders only, hidden files shown, answered
// through its "response" signal.
std::shared_ptr<FolderPicker> makeGtkFolderPicker();

}  // namespace tamboril::library
