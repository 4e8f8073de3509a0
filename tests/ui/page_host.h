#pragma once
// A WebKitGTK host for the page, for tests: the application's own page host
// (the same "auHost" handler, start-up script and push texts) over a real
// WebKitWebView in a GTK window, loading ui/index.html from the source tree.
// It records every message the page posts and drives the page through
// evaluate-JavaScript. Needs a display (scripts/with-services).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/verdel_web_host_controller.h"

namespace tamboril::uitest {

// A script that threw, or a result that did not arrive in time.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GtkPageView;

class PageHost : public app::VerdelWebHostController {
 public:
  struct Options {
    std::string host_mode = "test";
    int width = 1200;
    int height = 750;
  };

  // True when GTK can open the display.
  static bool displayAvailable();

  PageHost();
  explicit PageHost(Options options);
  ~PageHost() override;

  // Loads the page from the source tree through the host's own page lookup
  // and waits until it has posted "uiReady". False on time-out.
  bool load(unsigned timeout_ms = 30000);

  // Runs `body` as the body of an async function in the page and returns
  // what it returns, awaited (as JSON; undefined reads as null). Throws
  // ScriptError when it throws.
  nlohmann::json eval(const std::string& body, unsigned timeout_ms = 10000);

  // Pushes exactly as the application does.
  void push(const nlohmann::json& state) { sendStateUpdate(state); }
  void event(const std::string& name, const nlohmann::json& value = nullptr) { sendEvent(name, value); }
  // Waits until every script sent so far has run in the page.
  void settle();

  // Every message the page posted, in order ("log" messages included).
  const std::vector<nlohmann::json>& messages() const { return messages_; }
  size_t mark() const { return messages_.size(); }
  // Messages of `type` posted since `from`.
  std::vector<nlohmann::json> messagesOfType(const std::string& type, size_t from = 0) const;
  // Waits for a message of `type` posted at or after `from`.
  std::optional<nlohmann::json> waitMessage(const std::string& type, size_t from, unsigned timeout_ms = 20000);
  // The "value" of every "log" message since `from`.
  std::vector<std::string> logLines(size_t from = 0) const;
  // Log lines that report a script error.
  std::vector<std::string> scriptErrors() const;
  // Errors thrown by pushes (host-side evaluation results).
  const std::vector<std::string>& pushErrors() const { return push_errors_; }

  // Iterates the main loop until `done` or the time-out; returns done().
  bool waitUntil(const std::function<bool()>& done, unsigned timeout_ms = 5000);

  // A real key press and release through GTK into the web view.
  void pressKey(guint keyval, GdkModifierType modifiers = GdkModifierType(0));
  // Mouse click at page coordinates (CSS pixels of the viewport).
  void click(double x, double y);
  // Press at (x, y), move in `steps` steps to (x + dx, y + dy), release.
  void drag(double x, double y, double dx, double dy, int steps = 8);

  // Writes a PNG of the viewport, or of `rect` (x, y, w, h in CSS pixels)
  // within it. False when the snapshot failed.
  bool snapshot(const std::string& png_path, std::optional<std::vector<double>> rect = std::nullopt);
  // The colour (R, G, B) of one viewport pixel as drawn.
  std::optional<std::array<int, 3>> pixel(int x, int y);
  void resize(int width, int height);

  WebKitWebView* webView() const;
  GtkWidget* window() const { return window_; }

  // app::VerdelWebHostController
  bool handleScriptMessage(const std::string& type, const nlohmann::json& body) override;
  void uiDidBecomeReady() override {
    ready_count_++;
    if (on_ready) on_ready();
  }
  // Runs where the application's controller makes its first pushes.
  std::function<void()> on_ready;
  int readyCount() const { return ready_count_; }

  // The page's state probe at the moment it posted "uiReady": the kinds of
  // window.updateState and window.handleNativeEvent ("function" each).
  const nlohmann::json& readinessProbe() const { return readiness_probe_; }

 private:
  friend class GtkPageView;
  void recordProbe(const nlohmann::json& body) { readiness_probe_ = body; }
  void armInput(const char* dom_event);
  void awaitInput();
  void recordPushError(const std::string& text) { push_errors_.push_back(text); }

  Options options_;
  GtkWidget* window_ = nullptr;
  GtkPageView* view_ = nullptr;  // owned by the host's web view slot
  std::vector<nlohmann::json> messages_;
  std::vector<std::string> push_errors_;
  nlohmann::json readiness_probe_;
  int ready_count_ = 0;
  int pending_pushes_ = 0;
};

// The source tree's root (where ui/ lives).
std::string sourceRoot();
// The build tree's artifact folder for page snapshots (created on demand).
std::string snapshotDir();

}  // namespace tamboril::uitest
