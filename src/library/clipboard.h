#pragma once
// The general clipboard. The application uses GTK's; tests install their own.

#include <memory>
#include <string>

namespace tamboril::library {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's content with `text` as a plain string.
  virtual void setText(const std::string& text) = 0;
};

// GDK_SELECTION_CLIPBOARD; does nothing without a display.
std::shared_ptr<Clipboard> makeGtkClipboard();

}  // namespace tamboril::library
