// The application's file dialogs on GTK: modal on the window they belong
// to, offering audio files to open and the export's type to save, starting
// in the folder and with the name asked for, asking before replacing a file;
// only a confirmed dialog answers. The test answers the dialogs itself.
// Needs a display (scripts/with-services); skipped without one.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/gtk_file_panels.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace tamboril::app {
namespace {

using namespace std::chrono_literals;

// Gives each test a visible parent window, the panels under test and a temporary folder. Tests
// trigger a panel, poll the main loop until its dialog shows, then send the response a user would.
class GtkFilePanelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come first: without a display no window can be created.
    TAMBORIL_NEED_SERVICE(gtk_init_check(nullptr, nullptr), "no display");
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window_);
    panels_.setParent(GTK_WINDOW(window_));
  }
  void TearDown() override {
    // The window is still null when SetUp left before creating it. The spin afterwards lets GTK
    // finish work queued by the destruction.
    if (window_) gtk_widget_destroy(window_);
    spin();
  }

  // Runs the GTK main loop until `done` or a generous bound.
  static bool spinUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      // The iteration below does not block, so the deadline is checked even when no event ever
      // arrives. A false return lets the caller's assertion fail instead of hanging.
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
    }
    return true;
  }
  static void spin() {
    // Each call returns true if it dispatched something, so this stops once nothing is ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // The file chooser dialog that is open, if any.
  static GtkWidget* openDialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      // Hidden dialogs don't count, so the tests can take a null result to mean that the dialog
      // has closed.
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        found = GTK_WIDGET(w->data);
      }
    }
    // Only the list itself is ours to free; the windows in it still belong to GTK.
    g_list_free(windows);
    return found;
  }
  static std::vector<std::string> filterNames(GtkFileChooser* chooser) {
    std::vector<std::string> names;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f; f = f->next) names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(filters);
    return names;
  }

  GtkWidget* window_ = nullptr;
  GtkFilePanels panels_;
  tamboril::testing::TempDir dir_;
};

TEST_F(GtkFilePanelsTest, OpenDialogOffersAudioFilesAndAnswersOnlyWhenConfirmed) {
  // Cancelling goes first, and each round has its own empty answer, so a path from one round can't
  // pass for the other's.
  for (const bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
    std::optional<std::string> answer;
    // The callback holds a reference to this round's local answer, so the dialog must be finished
    // before the round ends.
    panels_.openAudioFile("Select an audio file for the prompt", [&](const std::string& path) { answer = path; });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (dialog = openDialog()) != nullptr; }));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Select an audio file for the prompt");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window_));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
    EXPECT_EQ(filterNames(chooser), std::vector<std::string>{"Audio files"});

    const std::string clip = dir_ / "clip.wav";
    g_file_set_contents(clip.c_str(), "RIFF", 4, nullptr);
    gtk_file_chooser_set_filename(chooser, clip.c_str());
    // The chooser applies a filename asynchronously, after loading its folder, so responding at
    // once could find nothing selected. The name it returns may be null meanwhile, and is a copy
    // to free.
    ASSERT_TRUE(spinUntil([&] {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      const bool set = name && clip == name;
      g_free(name);
      return set;
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), confirm ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spinUntil([&] { return openDialog() == nullptr; }));
    // Runs whatever is still queued after the dialog closes, so that a late callback would be
    // caught, above all in the cancelled round, where the answer must stay empty.
    spin();
    EXPECT_EQ(answer, confirm ? std::optional<std::string>(clip) : std::nullopt);
  }
}

TEST_F(GtkFilePanelsTest, SaveDialogStartsWithTheFolderAndNameAndAsksBeforeReplacing) {
  const std::string folder = dir_ / "takes";
  // The folder must exist before the dialog is asked to start in it.
  std::filesystem::create_directories(folder);
  std::optional<std::string> answer;
  panels_.saveFile("Tamboril 2.wav", "wav", folder, [&](const std::string& path) { answer = path; });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (dialog = openDialog()) != nullptr; }));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window_));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  EXPECT_EQ(filterNames(chooser), std::vector<std::string>{"*.wav"});
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "Tamboril 2.wav");
  g_free(name);
  // The current folder is also set asynchronously and can be null at first, so it is polled before
  // the dialog is accepted.
  ASSERT_TRUE(spinUntil([&] {
    gchar* current = gtk_file_chooser_get_current_folder(chooser);
    const bool there = current && folder == current;
    g_free(current);
    return there;
  }));

  // The folder was just created and is empty, so accepting meets no file to replace; the overwrite
  // question is covered only by the setting checked above.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spinUntil([&] { return openDialog() == nullptr; }));
  spin();
  // The answer joins the starting folder and the suggested name, with the extension not added a
  // second time.
  EXPECT_EQ(answer, folder + "/Tamboril 2.wav");
}

}  // namespace
}  // namespace tamboril::app
