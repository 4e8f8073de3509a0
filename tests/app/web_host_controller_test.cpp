// The page host without a display: message routing and the built-in types,
// the exact scripts pushed to the page, the page source, the tick, and the
// update built-ins against a real releases document.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/verdel_web_host_controller.h"
#include "host_test_support.h"
#include "library/http_client.h"
#include "library/library_context.h"
#include "library/verdel_update_checker.h"
#include "platform/settings.h"
#include "support/captured_output.h"
#include "support/temp_dir.h"

namespace tamboril::app::testing {
namespace {

using nlohmann::json;
using tamboril::testing::Captured;
using tamboril::testing::TempDir;

// Drives a page host through a recording subclass and a recording web view, then compares what
// each wrote down with exact expected values. Page messages go in through didReceiveScriptMessage,
// where the subclass is asked first and the built-in types follow; pushes go out as script text
// caught in the shared record. Work that the host defers lands on the fixture's own queue and runs
// when a test drains it, so tests can look both before and after. Derived fixtures add a temporary
// bundle folder, or the settings, HTTP client and process-wide pointers that the update built-ins
// need.
class WebHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host is built but not shown, so tests of message routing run without any web view.
    host_ = std::make_unique<RecordingHost>(queue_.get());
    host_->setAppKeyPrefix("Tamboril");
  }
  // Shows the host with a recording web view and forgets the page load.
  void show() {
    host_->viewDidAppear(recordingFactory(record_));
    ASSERT_EQ(record_->alive, 1);
  }

  // Members are destroyed in reverse order, so the queue, declared first, outlives the host that
  // holds a raw pointer to it.
  OwnQueue queue_;
  // Shared with the web view factory; the fixture's reference keeps the counts readable after the
  // web view itself is gone.
  std::shared_ptr<WebViewRecord> record_ = std::make_shared<WebViewRecord>();
  std::unique_ptr<RecordingHost> host_;
};

TEST_F(WebHostTest, OnlyObjectBodiesOfTheHostHandlerReachTheSubclass) {
  struct Case {
    const char* handler;
    json body;
    bool delivered;
    std::string type;  // as the subclass sees it
  };
  // Two rules meet here. The handler name must be auHost and the body an object, or nothing is
  // delivered; a missing or non-string type does not block delivery but reads as an empty string,
  // so {"type": 5} arrives with type "".
  const std::vector<Case> cases = {
      {"auHost", {{"type", "custom"}, {"x", 1}}, true, "custom"},
      {"auHost", json("custom"), false, ""},
      {"auHost", json::array({"type", "custom"}), false, ""},
      {"auHost", json(42), false, ""},
      {"auHost", json(nullptr), false, ""},
      {"other", {{"type", "custom"}}, false, ""},
      {"", {{"type", "custom"}}, false, ""},
      {"auHost", json::object(), true, ""},
      {"auHost", {{"type", 5}}, true, ""},
      {"auHost", {{"value", "no type"}}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.handler) + " " + c.body.dump());
    // Cleared for each row, so that the size check below counts this row's message alone.
    host_->messages.clear();
    host_->didReceiveScriptMessage(c.handler, c.body);
    if (c.delivered) {
      ASSERT_EQ(host_->messages.size(), 1u);
      EXPECT_EQ(host_->messages[0].first, c.type);
      // The body arrives unchanged even where the type was unusable, so a subclass can still
      // inspect it.
      EXPECT_EQ(host_->messages[0].second, c.body);
    } else {
      EXPECT_TRUE(host_->messages.empty());
    }
  }
}

TEST_F(WebHostTest, LogBuiltInWritesThePrefixedValueOnlyWhenPresent) {
  struct Case {
    json body;
    std::string logged;
  };
  // Presence of the value decides, not its content: an empty string still gives a prefixed line,
  // while a missing value gives no output at all. Strings are written without quotes and other
  // values as compact JSON, so 3 becomes "3" and the object {"a":1} keeps its braces.
  const std::vector<Case> cases = {
      {{{"type", "log"}, {"value", "JS Error: boom @ line 3"}}, "Tamboril UI: JS Error: boom @ line 3\n"},
      {{{"type", "log"}, {"value", ""}}, "Tamboril UI: \n"},
      {{{"type", "log"}, {"value", 3}}, "Tamboril UI: 3\n"},
      {{{"type", "log"}, {"value", {{"a", 1}}}}, "Tamboril UI: {\"a\":1}\n"},
      {{{"type", "log"}}, ""},
      {{{"type", "unknown"}, {"value", "x"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Captured err(true);
    host_->didReceiveScriptMessage("auHost", c.body);
    EXPECT_EQ(err.take(), c.logged);
    // Logging finishes inside the call, unlike uiReady, which leaves work on the queue.
    EXPECT_EQ(queue_->pending(), 0u);
  }
}

TEST_F(WebHostTest, SubclassRunsFirstAndBuiltInsRunOnlyWhenItDeclines) {
  const json log = {{"type", "log"}, {"value", "hello"}};
  {
    // Claimed types are those the recording subclass reports as handled, which must keep the
    // built-ins from running.
    host_->claimed = {"log", "uiReady"};
    Captured err(true);
    host_->didReceiveScriptMessage("auHost", log);
    host_->didReceiveScriptMessage("auHost", {{"type", "uiReady"}});
    // Drained before the checks, because a uiReady that slipped past the claim would show up only
    // once the queue runs.
    queue_->drain();
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(host_->ready_calls, 0);
  }
  host_->claimed.clear();
  host_->messages.clear();
  Captured err(true);
  host_->didReceiveScriptMessage("auHost", log);
  EXPECT_EQ(err.take(), "Tamboril UI: hello\n");
  ASSERT_EQ(host_->messages.size(), 1u);  // the subclass was still asked first
  EXPECT_EQ(host_->messages[0].first, "log");
}

TEST_F(WebHostTest, UiReadyRunsLaterOnTheMainQueueOncePerMessage) {
  show();
  host_->didReceiveScriptMessage("auHost", {{"type", "uiReady"}});
  EXPECT_EQ(host_->ready_calls, 0);  // not inside the message handler
  queue_->drain();
  EXPECT_EQ(host_->ready_calls, 1);
  // A second drain with no new message shows that the queued call is used up and does not repeat.
  queue_->drain();
  EXPECT_EQ(host_->ready_calls, 1);

  // A reload posts it again.
  host_->didReceiveScriptMessage("auHost", {{"type", "uiReady"}});
  queue_->drain();
  EXPECT_EQ(host_->ready_calls, 2);

  // A host gone before its queued work runs is left alone.
  host_->didReceiveScriptMessage("auHost", {{"type", "uiReady"}});
  host_.reset();
  // The count of 1 shows that the queued job did run after the host was destroyed; it has to
  // notice that the host is gone instead of calling into it.
  EXPECT_EQ(queue_->drain(), 1u);
}

TEST_F(WebHostTest, StateAndEventScriptsAreExact) {
  show();
  // Object keys come out in sorted order because nlohmann::json keeps them in a sorted map, which
  // is what makes an exact text comparison possible.
  host_->sendStateUpdate({{"isPlaying", false}, {"settings", {{"modelName", "m"}}}});
  host_->sendStateUpdate(json::object());
  host_->sendEvent("timelineReset");
  host_->sendEvent("ioOffsetRecalled", 1.5);
  host_->sendEvent("frame", {{"k", json::array({1, 2})}});
  // JSON escaping covers the double quote but leaves the slash, the angle brackets and the
  // apostrophe as they are.
  host_->sendEvent("a\"b</script>", "it's");
  // Comparing the whole vector also fixes the order and shows that each call pushes one script; an
  // event sent without a value carries null.
  EXPECT_EQ(
      record_->scripts,
      (std::vector<std::string>{
          R"(if (window.updateState) { window.updateState({"isPlaying":false,"settings":{"modelName":"m"}}); })",
          R"(if (window.updateState) { window.updateState({}); })",
          R"(if (window.handleNativeEvent) { window.handleNativeEvent({"name":"timelineReset","value":null}); })",
          R"(if (window.handleNativeEvent) { window.handleNativeEvent({"name":"ioOffsetRecalled","value":1.5}); })",
          R"(if (window.handleNativeEvent) { window.handleNativeEvent({"name":"frame","value":{"k":[1,2]}}); })",
          R"(if (window.handleNativeEvent) { window.handleNativeEvent({"name":"a\"b</script>","value":"it's"}); })",
      }));
}

TEST_F(WebHostTest, PushesWithoutAWebViewAreDroppedNotQueued) {
  host_->sendStateUpdate({{"a", 1}});
  host_->sendEvent("e");
  show();
  // The two pushes made before the host was shown must not be replayed once a web view exists.
  EXPECT_TRUE(record_->scripts.empty());
  host_->viewDidDisappear();
  EXPECT_EQ(record_->alive, 0);
  EXPECT_EQ(host_->webView(), nullptr);
  host_->sendStateUpdate({{"a", 1}});
  host_->sendEvent("e");
  EXPECT_TRUE(record_->scripts.empty());

  // Shown again: a fresh web view with the start-up script and the page.
  host_->viewDidAppear(recordingFactory(record_));
  EXPECT_EQ(record_->alive, 1);
  // The record gathers scripts over both web views, one start-up script each, hence 2.
  EXPECT_EQ(record_->startup_scripts.size(), 2u);
  host_->sendEvent("e");
  // Only the event sent after the second showing counts; the four earlier pushes without a web
  // view left no trace.
  EXPECT_EQ(record_->scripts.size(), 1u);

  // A platform that cannot make a web view leaves the host without one.
  host_->viewDidDisappear();
  host_->viewDidAppear([](VerdelWebHostController&, const std::string&) { return std::unique_ptr<WebView>(); });
  EXPECT_EQ(host_->webView(), nullptr);
  host_->sendEvent("e");
  EXPECT_EQ(record_->scripts.size(), 1u);
}

TEST_F(WebHostTest, StartupScriptPublishesTheHostModeAndForwardsErrorsAndConsole) {
  const std::string tail =
      "';window.onerror = function(msg, url, line, col, error) { "
      "window.webkit.messageHandlers.auHost.postMessage({type:'log', value:'JS Error: '+msg+ ' @ line '+line}); "
      "};var origLog = console.log; console.log = function(msg) { "
      "window.webkit.messageHandlers.auHost.postMessage({type:'log', value:''+msg}); origLog(msg); };";
  // An empty mode is published as standalone.
  EXPECT_EQ(VerdelWebHostController::startupScript(""), "window.__HOST_MODE__ = 'standalone" + tail);
  EXPECT_EQ(VerdelWebHostController::startupScript("test"), "window.__HOST_MODE__ = 'test" + tail);
  // Set before the host is shown, since the script is handed over when the web view is made.
  host_->setHostMode("test");
  show();
  EXPECT_EQ(record_->startup_scripts, std::vector<std::string>{"window.__HOST_MODE__ = 'test" + tail});
}

TEST_F(WebHostTest, DefaultsBeforeASubclassChangesThem) {
  // A plain controller, not the recording subclass, whose fixture has already changed the key
  // prefix.
  VerdelWebHostController plain(queue_.get());
  EXPECT_EQ(plain.initialViewSize().width, 700);
  EXPECT_EQ(plain.initialViewSize().height, 505);
  EXPECT_EQ(plain.appKeyPrefix(), "Quillon");
  EXPECT_EQ(plain.uiDirectoryName(), "ui");
  EXPECT_EQ(plain.devServerPort(), 0);
  EXPECT_EQ(plain.hostMode(), "");
  // False means declined, so without an override even a log message falls through to the
  // built-ins.
  EXPECT_FALSE(plain.handleScriptMessage("log", json::object()));
}

// A TCP socket listening on 127.0.0.1, or (listen = false) a port that was
// free a moment ago and that nobody listens on.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and bind lets the system pick a free one; getsockname
    // then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // No accept is needed: the system completes connections to a listening socket from its
    // backlog, which is enough for a probe to find the port open.
    if (listen) {
      ::listen(fd_, 4);
    } else {
      ::close(fd_);
      // Keeps the destructor from closing a descriptor number that may belong to something else by
      // then.
      fd_ = -1;
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class PageSourceTest : public WebHostTest {
 protected:
  void SetUp() override {
    WebHostTest::SetUp();
    const char* old = std::getenv("TAMBORIL_BUNDLE_DIR");
    // Copied into a string because the pointer from getenv may not survive the setenv below; an
    // unset variable stays distinct from an empty one, so TearDown can restore either.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TAMBORIL_BUNDLE_DIR", bundle_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TAMBORIL_BUNDLE_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TAMBORIL_BUNDLE_DIR");
    }
  }
  void writePage() {
    std::filesystem::create_directories(bundle_ / "ui");
    // The temporary stream closes at the end of the statement, so the page is on disk when this
    // returns.
    std::ofstream(bundle_ / "ui/index.html") << "<!DOCTYPE html>";
  }

  TempDir bundle_;
  std::optional<std::string> saved_;
};

TEST_F(PageSourceTest, BundlePageDevServerOrNothing) {
  LoopbackPort listening(true);
  // Created while the first socket still holds its port, so the two ports differ.
  LoopbackPort closed(false);
  writePage();
  const std::string index = bundle_ / "ui/index.html";
  const std::string folder = bundle_ / "ui";
  struct Case {
    int port;
    bool page_in_bundle;
    std::vector<std::string> urls;
    std::vector<std::pair<std::string, std::string>> files;
    std::string logged;
  };
  // A listening dev server wins over the page in the bundle, and a port where nobody answers falls
  // back to the bundle without a log line. The row without a page must stay last: it deletes the
  // folder and nothing writes it again.
  const std::vector<Case> cases = {
      {0, true, {}, {{index, folder}}, ""},
      {closed.port(), true, {}, {{index, folder}}, ""},
      {listening.port(),
       true,
       {"http://127.0.0.1:" + std::to_string(listening.port())},
       {},
       "Tamboril: Vite dev server detected on port " + std::to_string(listening.port()) +
           " \xE2\x80\x94 loading with HMR\n"},
      {0, false, {}, {}, "Tamboril: ui/index.html not found in bundle\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + (c.page_in_bundle ? " with page" : " without page"));
    if (!c.page_in_bundle) std::filesystem::remove_all(folder);
    // A new record and host for each row, so that addresses and files loaded by one row cannot
    // count for the next.
    auto record = std::make_shared<WebViewRecord>();
    RecordingHost host(queue_.get());
    host.setAppKeyPrefix("Tamboril");
    host.setDevServerPort(c.port);
    Captured err(true);
    host.viewDidAppear(recordingFactory(record));
    EXPECT_EQ(err.take(), c.logged);
    EXPECT_EQ(record->urls, c.urls);
    EXPECT_EQ(record->files, c.files);
    EXPECT_EQ(record->alive, 1);  // an empty web view when there is no page
  }
}

TEST_F(WebHostTest, TickRunsEvery40MsWhileShownOnly) {
  show();
  EXPECT_TRUE(queue_->run_until([&] { return host_->ticks >= 3; }, 10000));
  // Appearing twice without disappearing must not build a second web view, which the single
  // start-up script confirms.
  host_->viewDidAppear(recordingFactory(record_));  // restarts the timer, keeps the web view
  EXPECT_EQ(record_->startup_scripts.size(), 1u);
  // Counted afresh, so the next three ticks must come from the restarted timer.
  const int before = host_->ticks;
  EXPECT_TRUE(queue_->run_until([&] { return host_->ticks >= before + 3; }, 10000));
  host_->viewDidDisappear();
  const int stopped = host_->ticks;
  // Several tick periods pass with the view gone: no tick runs. A one-shot
  // timer of the same context, due after them, ends the wait: a tick still
  // running would be due first and run no later than it, however slowly
  // this thread goes.
  bool waited = false;
  // 200 ms covers five periods of 40 ms.
  queue_->after(200, [&] { waited = true; });
  ASSERT_TRUE(queue_->run_until([&] { return waited; }, 20000));
  EXPECT_EQ(host_->ticks, stopped);
}

// The update built-ins act on the update check's current answer, read from
// a releases document through file://.
class UpdateBuiltInsTest : public WebHostTest {
 protected:
  void SetUp() override {
    WebHostTest::SetUp();
    settings_ = std::make_unique<platform::Settings>(dir_ / "settings.json");
    // LibraryContext is given raw pointers to this fixture's members, so TearDown has to withdraw
    // them before those members are destroyed.
    library::LibraryContext::setMainQueue(queue_.get());
    library::LibraryContext::setSettings(settings_.get());
    library::LibraryContext::setHttp(&http_);
    library::VerdelUpdateChecker::resetForTesting();
    // Older than the 2.0.0 used by the tests, so that release counts as an update.
    library::VerdelUpdateChecker::setRunningVersion("1.0.0");
    library::VerdelUpdateChecker::setProcessArguments({});
    // Records addresses instead of opening them, so no test starts a browser.
    host_->setUrlOpener([this](const std::string& url) { opened_.push_back(url); });
  }
  void TearDown() override {
    // The client is shut down first, while the settings and queue pointers are still in place.
    http_.shutdown();
    library::VerdelUpdateChecker::resetForTesting();
    library::VerdelUpdateChecker::setReleasesURLFlag("");
    library::VerdelUpdateChecker::setRunningVersion("");
    library::LibraryContext::setHttp(nullptr);
    library::LibraryContext::setSettings(nullptr);
    library::LibraryContext::setMainQueue(nullptr);
  }
  // Runs the update check against a document with one release at `url`.
  void checkRelease(const std::string& version, const std::string& url) {
    const json document = {{"releases", {{{"version", version}, {"url", url}, {"notes", {"new"}}}}}};
    // The stream is a temporary, so the document is flushed and closed before the check reads it.
    std::ofstream(dir_ / "releases.json") << document.dump();
    library::VerdelUpdateChecker::setReleasesURLFlag("file://" + (dir_ / "releases.json"));
    bool answered = false;
    library::VerdelUpdateChecker::checkWithCompletion([&](library::VerdelUpdateChecker::Record) { answered = true; });
    // The queue has to be run while waiting, or an answer delivered through it would never arrive.
    ASSERT_TRUE(queue_->run_until([&] { return answered; }, 20000));
  }
  void send(const char* type) {
    host_->didReceiveScriptMessage("auHost", {{"type", type}});
    // The built-ins do their work on the queue, so after send returns their effect can be checked;
    // tests about timing post the message themselves.
    queue_->drain();
  }

  // Declared before the settings, so the folder that holds their file is removed only after they
  // are destroyed.
  TempDir dir_;
  std::unique_ptr<platform::Settings> settings_;
  library::HttpClient http_;
  std::vector<std::string> opened_;
};

// No check has run since the reset in SetUp, so there is no current update for either message to
// act on.
TEST_F(UpdateBuiltInsTest, NoUpdateDoesNothing) {
  send("openUpdateDownload");
  send("skipUpdate");
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(settings_->get(library::VerdelUpdateChecker::kSkippedVersionKey));
}

TEST_F(UpdateBuiltInsTest, OpenUpdateDownloadOpensTheWebAddressLater) {
  checkRelease("2.0.0", "https://example.invalid/tamboril-2.0.0");
  host_->didReceiveScriptMessage("auHost", {{"type", "openUpdateDownload"}});
  EXPECT_TRUE(opened_.empty());  // on the main queue, after the message
  queue_->drain();
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.invalid/tamboril-2.0.0"});
}

TEST_F(UpdateBuiltInsTest, OnlyWebAddressesAreOpened) {
  // Each address belongs to a newer release, so an update is on offer and only the form of its
  // address can stop it from being opened.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "not a url", "ftp://example.invalid/x"}) {
    SCOPED_TRACE(url);
    // Drops the previous row's answer, so each address is judged by its own check.
    library::VerdelUpdateChecker::resetForTesting();
    checkRelease("2.0.0", url);
    send("openUpdateDownload");
  }
  // One check after the loop is enough, because the list is never cleared and send has drained the
  // queue each time.
  EXPECT_TRUE(opened_.empty());
}

TEST_F(UpdateBuiltInsTest, SkipUpdateRemembersTheVersion) {
  checkRelease("2.0.0", "https://example.invalid/tamboril-2.0.0");
  host_->didReceiveScriptMessage("auHost", {{"type", "skipUpdate"}});
  // Nothing is stored inside the message handler; the version is written when the queue runs.
  EXPECT_FALSE(settings_->get(library::VerdelUpdateChecker::kSkippedVersionKey));
  queue_->drain();
  EXPECT_EQ(settings_->get(library::VerdelUpdateChecker::kSkippedVersionKey), json("2.0.0"));
  // Skipping also withdraws the offer at once, without another check.
  EXPECT_FALSE(library::VerdelUpdateChecker::currentUpdate());
}

}  // namespace
}  // namespace tamboril::app::testing
