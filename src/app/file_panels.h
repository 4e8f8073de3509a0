#pragma once
// Open and save dialogs, as the controller needs them. The application's are
// GTK file choosers on the main window; tests script the answers.

#include <functional>
#include <memory>
#include <string>

namespace tamboril::app {

class FilePanels {
 public:
  using Completion = std::function<void(const std::string& path)>;
  virtual ~FilePanels() = default;
  // An open dialog for one audio file with `message` as its prompt.
  // `completion` runs on the main thread with the chosen path, and not at all
  // when the user cancels.
  virtual void openAudioFile(const std::string& message, Completion completion) = 0;
  // A save dialog for a file of type `extension` ("wav", "bin"), starting in
  // `start_folder` ("" for the dialog's own choice) with `default_name`
  // filled in. Same completion rule.
  virtual void saveFile(const std::string& default_name, const std::string& extension, const std::string& start_folder,
                        Completion completion) = 0;
};

}  // namespace tamboril::app
