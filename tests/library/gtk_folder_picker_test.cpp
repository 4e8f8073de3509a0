// The GTK folder chooser behind the models folder choice. Needs a display
// (scripts/with-services provides one); skipped without.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "library/folder_picker.h"
#include "support/services.h"

namespace tamboril::library {
namespace {

GtkWidget* find_chooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data)) found = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  return found;
}

// Runs the default main context until the chooser names a folder; false
// after 20 s.
bool chooser_has_a_folder(GtkWidget* dialog) {
  const gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  for (;;) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      g_free(name);
      return true;
    }
    if (g_get_monotonic_time() >= until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

TEST(GtkFolderPicker, FolderChooserAnsweredWithoutBlocking) {
  TAMBORIL_NEED_SERVICE(gtk_init_check(nullptr, nullptr), "no display");
  auto picker = makeGtkFolderPicker();
  for (bool confirm : {false, true}) {
    bool done = false;
    std::optional<std::string> folder;
    FolderPicker::Request request;
    request.start_folder = g_get_tmp_dir();
    request.message = "Select a folder for model search path.";
    picker->pick(request, [&](std::optional<std::string> f) {
      done = true;
      folder = f;
    });
    EXPECT_FALSE(done);  // the dialog does not block
    GtkWidget* dialog = find_chooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Select a folder for model search path.");
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(gtk_file_chooser_get_show_hidden(GTK_FILE_CHOOSER(dialog)));
    if (confirm) {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), g_get_tmp_dir());
      // The chooser learns its folders asynchronously: run the main loop until
      // it has one to answer with.
      ASSERT_TRUE(chooser_has_a_folder(dialog));
    }
    gtk_dialog_response(GTK_DIALOG(dialog), confirm ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(done);
    EXPECT_EQ(folder.has_value(), confirm);
    EXPECT_EQ(find_chooser(), nullptr);  // destroyed once answered
  }
}

}  // namespace
}  // namespace tamboril::library
