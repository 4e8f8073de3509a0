/*
 * Shows GTK file choosers and reports the chosen path through a completion. Both openers configure
 * a dialog and pass it to run(), which presents it and returns without waiting. The answer arrives
 * later in onResponse(), from the GTK main loop. A heap-allocated Pending carries the completion
 * across that gap, and the response frees it together with the dialog.
 */
#include "app/gtk_file_panels.h"

#include <utility>

namespace tamboril::app {

namespace {

struct Pending {
  FilePanels::Completion completion;
};

// Handles every response: cancelling or closing the window leaves `path` empty, so the dialog and
// Pending are freed without an answer.
void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  // The dialog goes away before the completion runs, so a slow completion, or one that opens
  // another dialog, does not leave it on screen.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  FilePanels::Completion completion = std::move(pending->completion);
  delete pending;
  // Only a confirmed dialog with a local file answers.
  if (!path.empty() && completion) completion(path);
}

}  // namespace

void GtkFilePanels::run(GtkWidget* dialog, Completion completion) {
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (!parent_) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // The handler owns the Pending from here on and deletes it.
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), new Pending{std::move(completion)});
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkFilePanels::openAudioFile(const std::string& message, Completion completion) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(message.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  GtkFileFilter* audio = gtk_file_filter_new();
  gtk_file_filter_set_name(audio, "Audio files");
  gtk_file_filter_add_mime_type(audio, "audio/*");
  gtk_file_chooser_add_filter(chooser, audio);  // takes the filter
  run(dialog, std::move(completion));
}

void GtkFilePanels::saveFile(const std::string& default_name, const std::string& extension,
                             const std::string& start_folder, Completion completion) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save", parent_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // GTK asks about an existing file itself, so the accept response comes only after the user
  // agrees to replace it.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!extension.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    // "wav" gives "*.wav". The filter only limits what is listed; it adds no extension to a typed
    // name.
    const std::string pattern = "*." + extension;
    gtk_file_filter_set_name(filter, pattern.c_str());
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (!start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, start_folder.c_str());
  gtk_file_chooser_set_current_name(chooser, default_name.c_str());
  run(dialog, std::move(completion));
}

}  // namespace tamboril::app
