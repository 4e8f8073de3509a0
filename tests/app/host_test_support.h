#pragma once
// Test support for the page host: a web view that records what the host asks
// of it, and a host whose hooks record their calls, on a main queue of its
// own GLib context.

#include <glib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/verdel_web_host_controller.h"
#include "app/web_view.h"
#include "platform/main_queue.h"

namespace tamboril::app::testing {

// What every web view a factory made was asked to do, in order.
struct WebViewRecord {
  std::vector<std::string> scripts;                        // evaluateJavaScript
  std::vector<std::string> urls;                           // loadURL
  std::vector<std::pair<std::string, std::string>> files;  // loadFileURL (file, read access)
  std::vector<std::string> startup_scripts;                // one per web view made
  int alive = 0;                                           // web views not yet destroyed
};

class RecordingWebView : public WebView {
 public:
  explicit RecordingWebView(std::shared_ptr<WebViewRecord> record) : record_(std::move(record)) { ++record_->alive; }
  ~RecordingWebView() override { --record_->alive; }
  void evaluateJavaScript(const std::string& script) override { record_->scripts.push_back(script); }
  void loadURL(const std::string& url) override { record_->urls.push_back(url); }
  void loadFileURL(const std::string& path, const std::string& folder) override {
    record_->files.emplace_back(path, folder);
  }

 private:
  std::shared_ptr<WebViewRecord> record_;
};

inline WebViewFactory recordingFactory(std::shared_ptr<WebViewRecord> record) {
  return [record](VerdelWebHostController&, const std::string& startup_script) -> std::unique_ptr<WebView> {
    record->startup_scripts.push_back(startup_script);
    return std::make_unique<RecordingWebView>(record);
  };
}

class RecordingHost : public VerdelWebHostController {
 public:
  explicit RecordingHost(platform::MainQueue* queue) : VerdelWebHostController(queue) {}
  bool handleScriptMessage(const std::string& type, const nlohmann::json& body) override {
    messages.emplace_back(type, body);
    return claimed.count(type) > 0;
  }
  void uiDidBecomeReady() override { ++ready_calls; }
  void tick() override { ++ticks; }

  std::set<std::string> claimed;  // types this subclass handles
  std::vector<std::pair<std::string, nlohmann::json>> messages;
  int ready_calls = 0;
  int ticks = 0;
};

// A main queue on a GLib context of its own, for one test.
class OwnQueue {
 public:
  OwnQueue() : context_(g_main_context_new()), queue_(std::make_unique<platform::MainQueue>(context_)) {}
  ~OwnQueue() {
    queue_->shutdown();
    queue_.reset();
    g_main_context_unref(context_);
  }
  OwnQueue(const OwnQueue&) = delete;
  OwnQueue& operator=(const OwnQueue&) = delete;
  platform::MainQueue* get() const { return queue_.get(); }
  platform::MainQueue* operator->() const { return queue_.get(); }

 private:
  GMainContext* context_;
  std::unique_ptr<platform::MainQueue> queue_;
};

}  // namespace tamboril::app::testing
