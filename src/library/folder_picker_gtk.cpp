/*
 * Shows a GTK folder dialog and hands the answer to a callback. pick() returns while the dialog is
 * still open; a heap-allocated PickState carries `done` to the "response" handler, which reads the
 * folder, destroys the dialog, frees the state and then calls `done`.
 */
#include <gtk/gtk.h>

#include "library/folder_picker.h"

namespace tamboril::library {

namespace {

struct PickState {
  FolderPicker::Done done;
};

class GtkFolderPicker : public FolderPicker {
 public:
  void pick(const Request& request, Done done) override {
    GtkWindow* parent = static_cast<GtkWindow*>(request.parent_window);
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(request.message.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_show_hidden(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!request.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Without a parent there is no window for the dialog to stay in front of, so it is kept above
    // the others.
    if (!parent) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* state = new PickState{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* s = static_cast<PickState*>(data);
                       std::optional<std::string> folder;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // GTK returns a new string that the caller must free, and it has to be
                         // read before the dialog is destroyed.
                         if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           folder = std::string(name);
                           g_free(name);
                         }
                       }
                       gtk_widget_destroy(GTK_WIDGET(d));
                       // Moved out first because the state is deleted before the callback runs.
                       FolderPicker::Done answer = std::move(s->done);
                       delete s;
                       if (answer) answer(folder);
                     }),
                     state);
    gtk_window_present(GTK_WINDOW(dialog));
  }
};

}  // namespace

std::shared_ptr<FolderPicker> makeGtkFolderPicker() { return std::make_shared<GtkFolderPicker>(); }

}  // namespace tamboril::library
