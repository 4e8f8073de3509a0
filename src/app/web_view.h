#pragma once
// What the page host needs of a web view. The application's is the GTK one
// (WebKitGTK); tests use a recording fake.

#include <string>

namespace tamboril::app {

class WebView {
 public:
  virtual ~WebView() = default;
  // Runs `script` in the page's main frame; no result is awaited.
  virtual void evaluateJavaScript(const std::string& script) = 0;
  // Loads a page from an http(s) address.
  virtual void loadURL(const std::string& url) = 0;
  // Loads a local page file, granting the page read access to
  // `read_access_folder`.
  virtual void loadFileURL(const std::string& path, const std::string& read_access_folder) = 0;
};

}  // namespace tamboril::app
