#pragma once
// The application's open and save dialogs: GTK file choosers, modal on the
// main window once it is known.

#include <gtk/gtk.h>

#include "app/file_panels.h"

namespace tamboril::app {

class GtkFilePanels final : public FilePanels {
 public:
  // The window the dialogs belong to (null: free-standing, kept above).
  void setParent(GtkWindow* parent) { parent_ = parent; }

  // Files only, audio files offered.
  void openAudioFile(const std::string& message, Completion completion) override;
  // Offers files of `extension`, asks before replacing a file.
  void saveFile(const std::string& default_name, const std::string& extension, const std::string& start_folder,
                Completion completion) override;

 private:
  // Shows `dialog` and calls `completion` with its file when accepted.
  void run(GtkWidget* dialog, Completion completion);

  GtkWindow* parent_ = nullptr;
};

}  // namespace tamboril::app
