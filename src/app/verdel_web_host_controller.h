#pragma once
// A generic host for an HTML/JavaScript page: it creates the web view with
// the start-up script, loads the page (from the bundle, or from a local
// development server), receives the page's script messages, pushes state and
// events to the page and drives a 25 Hz tick. It knows nothing of music: the
// application's controller derives from it and overrides three hooks.
//
// Main thread only. The platform part (creating the real web view, the
// window) lives outside this class, behind WebViewFactory.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/web_view.h"

namespace tamboril::platform {
class MainQueue;
}

namespace tamboril::app {

class VerdelWebHostController;

// Makes the platform web view for a host: registers the "auHost" message
// handler (delivering to host.didReceiveScriptMessage), adds `startup_script`
// as a user script at document start in the main frame, and reports
// finished loads to host.didFinishNavigation. nullptr when it cannot.
using WebViewFactory =
    std::function<std::unique_ptr<WebView>(VerdelWebHostController& host, const std::string& startup_script)>;

struct ViewSize {
  double width = 0;
  double height = 0;
};

class VerdelWebHostController {
 public:
  static constexpr char kMessageHandlerName[] = "auHost";
  static constexpr unsigned kTickIntervalMs = 40;

  // `queue` defaults to the application's main queue.
  explicit VerdelWebHostController(platform::MainQueue* queue = nullptr);
  virtual ~VerdelWebHostController();
  VerdelWebHostController(const VerdelWebHostController&) = delete;
  VerdelWebHostController& operator=(const VerdelWebHostController&) = delete;

  // --- Properties (defaults from setupHostDefaults) ---
  WebView* webView() const { return web_view_.get(); }
  int devServerPort() const { return dev_server_port_; }
  void setDevServerPort(int port) { dev_server_port_ = port; }
  const std::string& uiDirectoryName() const { return ui_directory_name_; }
  void setUiDirectoryName(const std::string& name) { ui_directory_name_ = name; }
  const std::string& appKeyPrefix() const { return app_key_prefix_; }
  void setAppKeyPrefix(const std::string& prefix) { app_key_prefix_ = prefix; }
  ViewSize initialViewSize() const { return initial_view_size_; }
  void setInitialViewSize(ViewSize size) { initial_view_size_ = size; }
  // Empty: "standalone".
  const std::string& hostMode() const { return host_mode_; }
  void setHostMode(const std::string& mode) { host_mode_ = mode; }

  // --- View life cycle, called by the platform layer ---
  // Creates the web view (when none exists) through `factory`, loads the
  // page and (re)starts the tick.
  void viewDidAppear(const WebViewFactory& factory);
  // Stops the tick and drops the web view.
  void viewDidDisappear();

  // --- To the page ---
  // `if (window.updateState) { window.updateState(<json>); }`; nothing
  // while no web view exists.
  void sendStateUpdate(const nlohmann::json& state);
  // `if (window.handleNativeEvent) { window.handleNativeEvent({"name","value"}); }`;
  // a null `value` is sent as null.
  void sendEvent(const std::string& name, const nlohmann::json& value = nullptr);
  // The same for a value whose keys must reach the page in the order they
  // were inserted (the page may list them).
  void sendEventInOrder(const std::string& name, const nlohmann::ordered_json& value);

  // --- From the page, called by the platform web view ---
  void didReceiveScriptMessage(const std::string& handler_name, const nlohmann::json& body);
  void didFinishNavigation();
  // "log", "uiReady", "openUpdateDownload", "skipUpdate"; others ignored.
  void handleBuiltInScriptMessage(const std::string& type, const nlohmann::json& body);

  // --- Hooks for subclasses (main thread) ---
  // True when the subclass handled the message. `type` is empty when the
  // body has no string "type".
  virtual bool handleScriptMessage(const std::string& type, const nlohmann::json& body);
  // Once per page load, after the page posted "uiReady".
  virtual void uiDidBecomeReady();
  // Every 40 ms while the view is shown.
  virtual void tick();

  // The start-up script for a host mode ("standalone" when empty).
  static std::string startupScript(const std::string& host_mode);
  // Opens a URL in the default browser (replaceable for tests).
  using UrlOpener = std::function<void(const std::string& url)>;
  void setUrlOpener(UrlOpener opener) { url_opener_ = std::move(opener); }

 protected:
  platform::MainQueue& queue() const { return *queue_; }

 private:
  void loadPage();

  platform::MainQueue* queue_;
  std::unique_ptr<WebView> web_view_;
  uint64_t tick_timer_ = 0;
  int dev_server_port_ = 0;
  std::string ui_directory_name_;
  std::string app_key_prefix_;
  std::string host_mode_;
  ViewSize initial_view_size_;
  UrlOpener url_opener_;
  std::shared_ptr<int> alive_;  // queued work holds it weakly
};

// True when something accepts a TCP connection on 127.0.0.1:`port` within
// about 0.1 s.
bool VerdelIsDevServerRunning(int port);

// The JSON text pushed to the page. Non-finite numbers become null and text
// that is not valid UTF-8 has its bad bytes replaced; the first push that
// needed either is logged.
std::string hostJSONText(const nlohmann::json& value);
// The same, keeping the keys of objects in their insertion order.
std::string hostJSONText(const nlohmann::ordered_json& value);

}  // namespace tamboril::app
