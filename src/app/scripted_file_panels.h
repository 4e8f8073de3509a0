#pragma once
// TEST ONLY: dialogs that answer from a file instead of asking anyone. The
// application uses them instead of its file choosers when the environment
// variable TAMBORIL_TEST_PANEL_ANSWERS names such a file (end-to-end tests
// of the running application).
//
// The file holds one answer per line, used in order, one per dialog; it is
// read again for every dialog, so a test may append answers as it goes. An
// answer is a path, "accept" (a save dialog's own proposal: its start folder
// and default name), or "cancel". A dialog without an answer left is
// cancelled. Every dialog is logged with what it was asked and answered.

#include <string>

#include "app/file_panels.h"

namespace tamboril::app {

class ScriptedFilePanels final : public FilePanels {
 public:
  static constexpr char kVariable[] = "TAMBORIL_TEST_PANEL_ANSWERS";

  // Each dialog is answered at once, on the calling (main) thread.
  explicit ScriptedFilePanels(std::string answers_path);

  void openAudioFile(const std::string& message, Completion completion) override;
  void saveFile(const std::string& default_name, const std::string& extension, const std::string& start_folder,
                Completion completion) override;

 private:
  // The next answer, or "cancel".
  std::string nextAnswer();
  void answer(const std::string& path, Completion completion);

  std::string answers_path_;
  size_t used_ = 0;
};

}  // namespace tamboril::app
