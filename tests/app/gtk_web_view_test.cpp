// The page's web view on WebKitGTK with a recording host: what the page
// posts reaches the host as JSON objects only, the start-up script runs
// before the page's own scripts and in the main frame only, pushes reach
// the page, and a web process that dies is replaced by a reloaded page.
// Needs a display (scripts/with-services); skipped without one.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "app/gtk_web_view.h"
#include "app_process.h"
#include "host_test_support.h"
#include "platform/main_queue.h"
#include "support/captured_output.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace tamboril::app::testing {
namespace {

using nlohmann::json;
using tamboril::testing::Captured;
using tamboril::testing::TempDir;

const char kPage[] = R"(<!DOCTYPE html>
<html><body>
<script>
  var post = function (m) { window.webkit.messageHandlers.auHost.postMessage(m); };
  post({type: 'mode', mode: window.__HOST_MODE__, readyState: document.readyState});
  post('a string');
  post([1, 2]);
  post(42);
  post(null);
  post({type: 'shape', nested: {a: [1, 2.5, 'x']}, inf: 1 / 0, undef: undefined});
  window.updateState = function (s) { post({type: 'echoState', state: s}); };
  window.handleNativeEvent = function (e) { post({type: 'echoEvent', event: e}); };
  console.log('logged ' + 42);
  post({type: 'uiReady'});
</script>
<iframe srcdoc="<script>var w = window.webkit || parent.webkit; w.messageHandlers.auHost.postMessage({type: 'frame', mode: typeof window.__HOST_MODE__});</script>"></iframe>
</body></html>
)";

class GtkWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAMBORIL_NEED_SERVICE(gtk_init_check(nullptr, nullptr), "no display");
    std::filesystem::create_directories(bundle_ / "ui");
    std::ofstream(bundle_ / "ui/index.html") << kPage;
    ::setenv("TAMBORIL_BUNDLE_DIR", bundle_.path().c_str(), 1);
    host_ = std::make_unique<RecordingHost>(&queue());
    host_->setAppKeyPrefix("Tamboril");
    host_->setHostMode("test");
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(window_);
  }
  void TearDown() override {
    if (host_) host_->viewDidDisappear();
    host_.reset();
    if (window_) gtk_widget_destroy(window_);
    ::unsetenv("TAMBORIL_BUNDLE_DIR");
  }
  static platform::MainQueue& queue() { return platform::MainQueue::main(); }
  bool waitFor(const std::function<bool()>& done) { return queue().run_until(done, 60000); }
  // The messages of `type` the host has seen so far.
  std::vector<json> seen(const std::string& type) const {
    std::vector<json> out;
    for (const auto& [t, body] : host_->messages)
      if (t == type) out.push_back(body);
    return out;
  }
  // Counts the finished loads of the host's web view. Connected after the
  // web view's own handler, so it runs after it: once the count has moved,
  // the load's log line has been written.
  void countLoads() {
    auto* view = dynamic_cast<GtkWebView*>(host_->webView());
    ASSERT_NE(view, nullptr);
    g_signal_connect(view->widget(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                       if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(count);
                     }),
                     &loads_);
  }
  size_t children() const {
    GList* list = gtk_container_get_children(GTK_CONTAINER(box_));
    const size_t n = g_list_length(list);
    g_list_free(list);
    return n;
  }

  TempDir bundle_;
  std::unique_ptr<RecordingHost> host_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  int loads_ = 0;
};

TEST_F(GtkWebViewTest, PageTalksToTheHostThroughTheBridge) {
  Captured err(true);
  host_->viewDidAppear(gtkWebViewFactory(GTK_CONTAINER(box_)));
  ASSERT_NE(dynamic_cast<GtkWebView*>(host_->webView()), nullptr);
  countLoads();
  EXPECT_EQ(children(), 1u);
  ASSERT_TRUE(waitFor([&] { return host_->ready_calls == 1 && !seen("frame").empty(); }));

  // The host mode is set before the page's first script runs.
  EXPECT_EQ(seen("mode"), std::vector<json>{json({{"type", "mode"}, {"mode", "test"}, {"readyState", "loading"}})});
  // Only objects arrive, as JSON: what JSON cannot hold is left out or null.
  EXPECT_EQ(seen("shape"),
            std::vector<json>{json({{"type", "shape"}, {"nested", {{"a", {1, 2.5, "x"}}}}, {"inf", nullptr}})});
  for (const auto& [type, body] : host_->messages) EXPECT_TRUE(body.is_object()) << body.dump();
  // console.log goes through the start-up script's wrapper.
  EXPECT_EQ(seen("log"), std::vector<json>{json({{"type", "log"}, {"value", "logged 42"}})});
  // The start-up script runs in the main frame only.
  EXPECT_EQ(seen("frame"), std::vector<json>{json({{"type", "frame"}, {"mode", "undefined"}})});

  // Pushes reach the page's functions.
  host_->sendStateUpdate({{"k", {1, "x"}}, {"nan", std::nan("")}});
  host_->sendEvent("ping");
  ASSERT_TRUE(waitFor([&] { return !seen("echoState").empty() && !seen("echoEvent").empty(); }));
  EXPECT_EQ(seen("echoState")[0]["state"], json({{"k", {1, "x"}}, {"nan", nullptr}}));
  EXPECT_EQ(seen("echoEvent")[0]["event"], json({{"name", "ping"}, {"value", nullptr}}));

  // The load's end is reported apart from the page's messages, and may come
  // after them.
  ASSERT_TRUE(waitFor([&] { return loads_ >= 1 && queue().pending() == 0; }));
  const std::string log = err.take();
  EXPECT_NE(log.find("Tamboril UI: logged 42\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Tamboril: WKWebView loaded\n"), std::string::npos) << log;
}

TEST_F(GtkWebViewTest, ADeadWebProcessIsLoggedAndThePageReloaded) {
  Captured err(true);
  host_->viewDidAppear(gtkWebViewFactory(GTK_CONTAINER(box_)));
  ASSERT_TRUE(waitFor([&] { return host_->ready_calls == 1; }));
  const std::vector<pid_t> processes = childProcesses(::getpid(), "WebKitWebProces");
  ASSERT_FALSE(processes.empty());
  for (pid_t pid : processes) ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return host_->ready_calls == 2; }));
  EXPECT_EQ(seen("mode").size(), 2u);
  const std::string log = err.take();
  EXPECT_NE(log.find("Tamboril: the page's web process crashed; reloading the page\n"), std::string::npos) << log;

  // The reloaded page is live.
  host_->sendEvent("ping");
  EXPECT_TRUE(waitFor([&] { return !seen("echoEvent").empty(); }));
}

TEST_F(GtkWebViewTest, HiddenAndShownAgainBuildsAFreshWebView) {
  host_->viewDidAppear(gtkWebViewFactory(GTK_CONTAINER(box_)));
  ASSERT_TRUE(waitFor([&] { return host_->ready_calls == 1; }));
  host_->viewDidDisappear();
  EXPECT_EQ(children(), 0u);
  host_->viewDidAppear(gtkWebViewFactory(GTK_CONTAINER(box_)));
  EXPECT_EQ(children(), 1u);
  ASSERT_TRUE(waitFor([&] { return host_->ready_calls == 2; }));
  // One handler per web view: every message arrives once.
  EXPECT_EQ(seen("mode").size(), 2u);
  EXPECT_EQ(seen("log").size(), 2u);
}

TEST(ScriptMessageBody, ParsesJSONTextOrGivesNull) {
  EXPECT_EQ(scriptMessageBody(R"({"type":"a","v":[1]})"), json({{"type", "a"}, {"v", {1}}}));
  EXPECT_EQ(scriptMessageBody("\"text\""), json("text"));
  EXPECT_EQ(scriptMessageBody(nullptr), json(nullptr));
  EXPECT_EQ(scriptMessageBody("{not json"), json(nullptr));
}

}  // namespace
}  // namespace tamboril::app::testing
