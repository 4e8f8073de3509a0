/*
 * Owns the web view and carries messages both ways between native code and the page. viewDidAppear
 * creates the view with a startup script, loads the page and starts the tick timer;
 * viewDidDisappear cancels the timer and drops the view. State and events go out as JSON inside
 * evaluated JavaScript. Incoming messages go first to handleScriptMessage and, if not taken there,
 * to the built-in handling, which posts all but logging to the queue. Timer and queue callbacks
 * hold alive_ weakly, so they do nothing once the controller is gone.
 */
#include "app/verdel_web_host_controller.h"

#include <atomic>
#include <cmath>

#include "app/bundle.h"
#include "library/verdel_update_checker.h"
#include "platform/log.h"
#include "platform/main_queue.h"

namespace tamboril::app {

using nlohmann::json;

namespace {

// Replaces every non-finite number in `value` by null; true when any was.
template <class Json>
bool nullNonFinite(Json& value) {
  bool found = false;
  if (value.is_number_float()) {
    if (!std::isfinite(value.template get<double>())) {
      value = nullptr;
      found = true;
    }
  } else if (value.is_structured()) {
    // `|=` does not short-circuit, so the items after the first hit are cleaned too.
    for (auto& item : value) found |= nullNonFinite(item);
  }
  return found;
}

// Stops at the first hit and changes nothing, which lets jsonText copy a value only when it needs
// cleaning.
template <class Json>
bool containsNonFinite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.template get<double>());
  if (value.is_structured()) {
    for (const auto& item : value)
      if (containsNonFinite(item)) return true;
  }
  return false;
}

// Shared by all controllers in the process. exchange returns the old value, so only the first
// caller logs, even when several threads get there together.
std::atomic<bool> g_logged_non_finite{false};
std::atomic<bool> g_logged_bad_utf8{false};

template <class Json>
std::string jsonText(const Json& value) {
  const Json* source = &value;
  Json cleaned;
  if (containsNonFinite(value)) {
    cleaned = value;
    nullNonFinite(cleaned);
    source = &cleaned;
    if (!g_logged_non_finite.exchange(true))
      platform::system_log("Page host: a push held a number that is not finite; it is sent as null.");
  }
  try {
    // The strict dump throws on invalid UTF-8, which is how bad text is noticed and logged; the
    // second dump then puts the replacement character in place of the bad bytes, so the push still
    // goes out.
    return source->dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const typename Json::type_error&) {
    if (!g_logged_bad_utf8.exchange(true))
      platform::system_log("Page host: a push held text that is not valid UTF-8; bad bytes are replaced.");
    return source->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string hostJSONText(const json& value) { return jsonText(value); }
std::string hostJSONText(const nlohmann::ordered_json& value) { return jsonText(value); }

// A null queue stands for the main queue. What alive_ points to does not matter, only its
// lifetime: it expires with this object.
VerdelWebHostController::VerdelWebHostController(platform::MainQueue* queue)
    : queue_(queue ? queue : &platform::MainQueue::main()), alive_(std::make_shared<int>(0)) {
  // setupHostDefaults
  initial_view_size_ = {700, 505};
  app_key_prefix_ = "Quillon";
  ui_directory_name_ = "ui";
  dev_server_port_ = 0;
  host_mode_.clear();
}

VerdelWebHostController::~VerdelWebHostController() {
  if (tick_timer_ != 0) queue_->cancel_timer(tick_timer_);
}

// An empty mode becomes "standalone". Page errors and console.log calls are sent as "log"
// messages, the type handleBuiltInScriptMessage writes to the system log; `''+msg` makes the value
// a string first.
std::string VerdelWebHostController::startupScript(const std::string& host_mode) {
  const std::string mode = host_mode.empty() ? "standalone" : host_mode;
  return "window.__HOST_MODE__ = '" + mode +
         "';window.onerror = function(msg, url, line, col, error) { "
         "window.webkit.messageHandlers.auHost.postMessage({type:'log', value:'JS Error: '+msg+ ' @ line '+line}); "
         "};var origLog = console.log; console.log = function(msg) { "
         "window.webkit.messageHandlers.auHost.postMessage({type:'log', value:''+msg}); origLog(msg); };";
}

void VerdelWebHostController::viewDidAppear(const WebViewFactory& factory) {
  // A view that already exists is kept along with its page, so a second call without a
  // disappearance between only restarts the timer.
  if (!web_view_ && factory) {
    web_view_ = factory(*this, startupScript(host_mode_));
    if (web_view_) loadPage();
  }
  // Only the latest timer id is kept, so an earlier timer has to be cancelled now or it could no
  // longer be stopped.
  if (tick_timer_ != 0) queue_->cancel_timer(tick_timer_);
  std::weak_ptr<int> alive = alive_;
  tick_timer_ = queue_->start_timer(kTickIntervalMs, [this, alive] {
    if (alive.lock()) tick();
  });
}

void VerdelWebHostController::loadPage() {
  // Port 0, the constructor's value, skips the probe. With a positive port the bundled page is the
  // fallback when no server is found.
  if (dev_server_port_ > 0 && VerdelIsDevServerRunning(dev_server_port_)) {
    platform::system_log("%s: Vite dev server detected on port %d — loading with HMR", app_key_prefix_.c_str(),
                         dev_server_port_);
    // The address the probe reached ("localhost" may name ::1 first).
    web_view_->loadURL("http://127.0.0.1:" + std::to_string(dev_server_port_));
    return;
  }
  const std::string index = bundlePathForResource("index", "html", ui_directory_name_);
  if (index.empty()) {
    platform::system_log("%s: %s/index.html not found in bundle", app_key_prefix_.c_str(), ui_directory_name_.c_str());
    return;
  }
  const std::string folder = index.substr(0, index.find_last_of('/'));
  web_view_->loadFileURL(index, folder);
}

// Once the view is gone, the send methods return early, and the next viewDidAppear builds a new
// view and loads the page afresh.
void VerdelWebHostController::viewDidDisappear() {
  if (tick_timer_ != 0) {
    queue_->cancel_timer(tick_timer_);
    tick_timer_ = 0;
  }
  web_view_.reset();
}

void VerdelWebHostController::sendStateUpdate(const json& state) {
  if (!web_view_) return;
  // The check inside the script makes a push that arrives before the page defines updateState do
  // nothing instead of throwing; that push is lost, not kept for later.
  web_view_->evaluateJavaScript("if (window.updateState) { window.updateState(" + hostJSONText(state) + "); }");
}

void VerdelWebHostController::sendEvent(const std::string& name, const json& value) {
  if (!web_view_) return;
  json event = json::object();
  event["name"] = name;
  event["value"] = value;
  web_view_->evaluateJavaScript("if (window.handleNativeEvent) { window.handleNativeEvent(" + hostJSONText(event) +
                                "); }");
}

// Differs from sendEvent in key order: ordered_json keeps the order of insertion, while json sorts
// keys by name.
void VerdelWebHostController::sendEventInOrder(const std::string& name, const nlohmann::ordered_json& value) {
  if (!web_view_) return;
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["name"] = name;
  event["value"] = value;
  web_view_->evaluateJavaScript("if (window.handleNativeEvent) { window.handleNativeEvent(" + hostJSONText(event) +
                                "); }");
}

void VerdelWebHostController::didReceiveScriptMessage(const std::string& handler_name, const json& body) {
  if (handler_name != kMessageHandlerName || !body.is_object()) return;
  std::string type;
  // A missing or non-string type leaves `type` empty, and the message is still passed on.
  if (auto it = body.find("type"); it != body.end() && it->is_string()) type = it->get<std::string>();
  // A true result means the message was taken and keeps the built-in handling from running.
  if (!handleScriptMessage(type, body)) handleBuiltInScriptMessage(type, body);
}

void VerdelWebHostController::didFinishNavigation() {
  platform::system_log("%s: WKWebView loaded", app_key_prefix_.c_str());
}

void VerdelWebHostController::handleBuiltInScriptMessage(const std::string& type, const json& body) {
  std::weak_ptr<int> alive = alive_;
  if (type == "log") {
    auto it = body.find("value");
    if (it == body.end()) return;
    // Anything but a string is logged as its JSON text.
    const std::string text = it->is_string() ? it->get<std::string>() : hostJSONText(*it);
    platform::system_log("%s UI: %s", app_key_prefix_.c_str(), text.c_str());
  } else if (type == "uiReady") {
    queue_->post([this, alive] {
      if (alive.lock()) uiDidBecomeReady();
    });
  } else if (type == "openUpdateDownload") {
    queue_->post([this, alive] {
      if (!alive.lock()) return;
      // The address comes from the update checker when the task runs, not from the page's message,
      // so the page cannot choose what is opened.
      auto update = library::VerdelUpdateChecker::currentUpdate();
      if (!update || !update->contains("url") || !(*update)["url"].is_string()) return;
      const std::string url = (*update)["url"].get<std::string>();
      // rfind from position 0 matches only at the start, so this is a prefix test; other schemes
      // are ignored.
      if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
      if (url_opener_) url_opener_(url);
    });
  } else if (type == "skipUpdate") {
    // `this` is not used here, but the token is still checked so that nothing is skipped after the
    // controller is gone.
    queue_->post([alive] {
      if (!alive.lock()) return;
      auto update = library::VerdelUpdateChecker::currentUpdate();
      if (!update || !update->contains("version") || !(*update)["version"].is_string()) return;
      library::VerdelUpdateChecker::skipVersion((*update)["version"].get<std::string>());
    });
  }
}

// Base behaviour of the three hooks: no message is taken, and neither page readiness nor a tick
// does anything. The last two are called from queue callbacks, after the alive check.
bool VerdelWebHostController::handleScriptMessage(const std::string&, const json&) { return false; }
void VerdelWebHostController::uiDidBecomeReady() {}
void VerdelWebHostController::tick() {}

}  // namespace tamboril::app
