/*
 * Turns lines read from a FIFO into JavaScript run in the page. fromEnvironment opens the FIFO and
 * hands both descriptors to a TestDriver, whose constructor registers onReadable on the GLib main
 * loop. onReadable gathers bytes in pending_, cuts them at newlines and gives each non-empty line
 * to runLine, which starts an asynchronous evaluation; scriptFinished collects the outcome and
 * logs an error.
 */
#include "app/test_driver.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/gtk_web_view.h"
#include "platform/log.h"
#include "platform/own_fifo.h"

namespace tamboril::app {

namespace {

constexpr char kLogPrefix[] = "Tamboril test driver";
// A line longer than this is no script a test writes: dropped.
constexpr size_t kMaxLine = 1 << 20;

// The value and the error are both owned here and must be released. No driver pointer is passed
// in, so this may run after the driver is gone.
void scriptFinished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    platform::system_log("%s: error: %s", kLogPrefix, error->message);
    g_error_free(error);
  }
}

}  // namespace

std::unique_ptr<TestDriver> TestDriver::fromEnvironment(VerdelWebHostController& host) {
  const char* path = std::getenv(kEnvironmentVariable);
  if (!path || !*path) return nullptr;
  const platform::OwnFifo fifo = platform::open_own_fifo(path);
  if (fifo.read_fd < 0) {
    platform::system_log("%s: %s %s; not reading it", kLogPrefix, path, fifo.refusal.c_str());
    return nullptr;
  }
  platform::system_log("%s: reading %s", kLogPrefix, path);
  return std::unique_ptr<TestDriver>(new TestDriver(host, fifo.read_fd, fifo.hold_fd));
}

TestDriver::TestDriver(VerdelWebHostController& host, int read_fd, int hold_fd)
    : host_(host), read_fd_(read_fd), hold_fd_(hold_fd) {
  source_ = g_unix_fd_add(read_fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, this);
}

TestDriver::~TestDriver() {
  // The source holds a raw `this` and polls read_fd_, so it goes before the descriptors are
  // closed.
  if (source_) g_source_remove(source_);
  ::close(read_fd_);
  ::close(hold_fd_);
}

gboolean TestDriver::onReadable(gint fd, GIOCondition condition, gpointer self) {
  auto* driver = static_cast<TestDriver*>(self);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      driver->pending_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // nothing more for now: our own writer end keeps the FIFO from ending
  }
  // With "a\n\nb" pending, "a" runs, the empty line is skipped and "b" waits for its newline.
  for (size_t end; (end = driver->pending_.find('\n')) != std::string::npos;) {
    const std::string line = driver->pending_.substr(0, end);
    driver->pending_.erase(0, end + 1);
    if (!line.empty()) driver->runLine(line);
  }
  if (driver->pending_.size() > kMaxLine) {
    platform::system_log("%s: dropped a line of more than %zu bytes", kLogPrefix, kMaxLine);
    driver->pending_.clear();
  }
  // Returning G_SOURCE_REMOVE destroys the source, so its id is zeroed to keep the destructor from
  // removing it again.
  if (condition & G_IO_ERR) {
    driver->source_ = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void TestDriver::runLine(const std::string& line) {
  auto* view = dynamic_cast<GtkWebView*>(host_.webView());
  if (!view) {
    platform::system_log("%s: no page to run a line in", kLogPrefix);
    return;
  }
  // The newline before the closing brace keeps a trailing // comment in the line from swallowing
  // it.
  const std::string script = "(function () {\n" + line + "\n})();";
  webkit_web_view_evaluate_javascript(view->webKitView(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, scriptFinished, nullptr);
}

}  // namespace tamboril::app
