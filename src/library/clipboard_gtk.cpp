/*
 * Puts plain text on the desktop clipboard through GTK, which makes its own copy, so the caller's
 * string may go once setText() returns.
 */
#include <gtk/gtk.h>

#include "library/clipboard.h"
#include "platform/log.h"

namespace tamboril::library {

namespace {

class GtkTextClipboard : public Clipboard {
 public:
  void setText(const std::string& text) override {
    // gtk_clipboard_get() works on the default display, so this test has to come first.
    if (!gdk_display_get_default()) {
      platform::system_log("VerdelOnboarding: no display for the clipboard");
      return;
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_clear(clipboard);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  }
};

}  // namespace

std::shared_ptr<Clipboard> makeGtkClipboard() { return std::make_shared<GtkTextClipboard>(); }

}  // namespace tamboril::library
