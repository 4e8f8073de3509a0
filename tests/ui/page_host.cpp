/*
 * Drives a page in a real WebKitGTK view inside a GTK window, so that tests can run script in it,
 * send it input, read the messages it posts and look at its pixels. displayAvailable initialises
 * GTK and so comes before the first host; load then creates the view, which eval, the input
 * methods and the snapshots need. Waiting goes through waitUntil, which turns the GLib main loop,
 * so WebKit's callbacks and the page's messages arrive during a wait and not beside it. Scripts
 * pushed by the application are counted in pending_pushes_ until they finish, and messages_ keeps
 * what the page posted, in order.
 */
#include "page_host.h"

#include <cairo.h>
#include <jsc/jsc.h>
#include <stdlib.h>

#include <filesystem>

#include "app/web_view.h"

namespace tamboril::uitest {

using nlohmann::json;

namespace {

// Test-only: reports, at the moment the page posts "uiReady", whether the two
// push functions exist. It wraps the handler's postMessage after the
// application's own start-up script has run.
constexpr char kReadinessProbe[] =
    "(function(){var h=window.webkit.messageHandlers.auHost;"
    "var p=window.webkit.messageHandlers.tamborilProbe;var post=h.postMessage;"
    "h.postMessage=function(m){if(m&&m.type==='uiReady'){p.postMessage({updateState:typeof window.updateState,"
    "handleNativeEvent:typeof window.handleNativeEvent});}return post.call(h,m);};})();";

// Undefined, values with no JSON form and text that does not parse come back as JSON null, so a
// caller cannot tell them from a real null. Parsing runs with exceptions off because this is
// called from C callbacks.
json jsonOfValue(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  json out = json::parse(text, nullptr, false);
  g_free(text);
  return out.is_discarded() ? json(nullptr) : out;
}

json jsonOfResult(WebKitJavascriptResult* result) { return jsonOfValue(webkit_javascript_result_get_js_value(result)); }

// A one-shot flag raised by a GLib timeout, so that waiting loops can block
// in the main loop and still end on time.
struct Deadline {
  // The timeout holds a pointer to this object, so a Deadline has to stay where it was built until
  // it is destroyed.
  explicit Deadline(unsigned ms) {
    id = g_timeout_add(
        ms,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Deadline*>(p);
          self->passed = true;
          // GLib drops the source on G_SOURCE_REMOVE; clearing the id keeps the destructor from
          // removing it a second time.
          self->id = 0;
          return G_SOURCE_REMOVE;
        },
        this);
  }
  ~Deadline() {
    if (id) g_source_remove(id);
  }
  bool passed = false;
  guint id = 0;
};

}  // namespace

// The platform web view of the page host, on WebKitGTK.
class GtkPageView : public app::WebView {
 public:
  // Needs the host's window to exist already, since the new view is put straight into it.
  GtkPageView(PageHost& host, const std::string& startup_script) : host_(host) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Connected before the handlers are registered, so no message can arrive unheard. The part
    // after "::" has to equal the registered handler name, or the signal does not reach the
    // callback.
    g_signal_connect(manager, "script-message-received::auHost", G_CALLBACK(onMessage), this);
    g_signal_connect(manager, "script-message-received::tamborilProbe", G_CALLBACK(onProbe), this);
    webkit_user_content_manager_register_script_message_handler(manager,
                                                                app::VerdelWebHostController::kMessageHandlerName);
    webkit_user_content_manager_register_script_message_handler(manager, "tamborilProbe");
    // Scripts run in the order they are added: the probe wraps the postMessage of the auHost
    // handler and must come after the application's script.
    for (const std::string& source : {startup_script, std::string(kReadinessProbe)}) {
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, script);
      webkit_user_script_unref(script);
    }
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
    // The view holds its own reference to the manager, so the one from its creation can go.
    g_object_unref(manager);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, TRUE);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    // The container takes over the view's floating reference; from here the window owns the
    // widget, and view_ is a plain pointer.
    gtk_container_add(GTK_CONTAINER(host_.window_), GTK_WIDGET(view_));
    gtk_widget_show_all(host_.window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  ~GtkPageView() override {
    if (view_) gtk_widget_destroy(GTK_WIDGET(view_));
  }

  void evaluateJavaScript(const std::string& script) override {
    // Raised here and lowered in onPushed; settle and the host's destructor wait for the count to
    // fall to zero.
    host_.pending_pushes_++;
    // A heap copy of the weak pointer travels as the callback's data, and onPushed frees it. It
    // expires together with this object, which tells a late callback that the view is gone.
    auto* alive = new std::weak_ptr<int>(alive_);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, onPushed, alive);
  }
  void loadURL(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
  // The second argument is not used: the settings made in the constructor already let file pages
  // read other file URLs. The path must be absolute, as g_filename_to_uri demands.
  void loadFileURL(const std::string& path, const std::string&) override {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    webkit_web_view_load_uri(view_, uri);
    g_free(uri);
  }

  WebKitWebView* view() const { return view_; }

 private:
  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkPageView*>(data);
    self->host_.didReceiveScriptMessage(app::VerdelWebHostController::kMessageHandlerName, jsonOfResult(result));
  }
  static void onProbe(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    static_cast<GtkPageView*>(data)->host_.recordProbe(jsonOfResult(result));
  }
  // Collects the result of a pushed script. The value is dropped, but finish must still be called
  // to learn of an error and release the result. The host is touched only if the weak pointer
  // still locks.
  static void onPushed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<int>> alive(static_cast<std::weak_ptr<int>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (!alive->lock()) {
      if (error) g_error_free(error);
      return;
    }
    // The view outlives every evaluation it started (the host waits for them).
    auto* host = static_cast<PageHost*>(g_object_get_data(source, "tamboril-host"));
    if (host) {
      host->pending_pushes_--;
      if (error) host->recordPushError(error->message);
    }
    if (error) g_error_free(error);
  }

  PageHost& host_;
  WebKitWebView* view_ = nullptr;
  // Carries no data; only its lifetime counts, watched through the weak pointers made in
  // evaluateJavaScript.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The work is done once and the answer kept. The variables have to be set before GTK and WebKit
// start, and the final 0 of setenv leaves a value already in the environment as it is.
bool PageHost::displayAvailable() {
  static const bool ok = [] {
    // WebKit's sandbox needs user namespaces, which containers often lack.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ok;
}

PageHost::PageHost() : PageHost(Options{}) {}

// The body reads options_, since the parameter has been moved from by then.
PageHost::PageHost(Options options) : options_(std::move(options)) {
  setHostMode(options_.host_mode);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  gtk_window_set_title(GTK_WINDOW(window_), "Tamboril page test");
}

PageHost::~PageHost() {
  // Let evaluations in flight finish before the view goes.
  waitUntil([this] { return pending_pushes_ <= 0; }, 5000);
  // The web view is given up before the window that contains it, and both only after the wait
  // above, whose condition reads this host's own counter.
  viewDidDisappear();
  if (window_) gtk_widget_destroy(window_);
  view_ = nullptr;
}

namespace {

// Keyboard focus for the test window, whatever else the display shows.
// Several test hosts may share one X display (tests run in parallel), where
// the window under the pointer takes the focus; the pointer is parked off
// every test window, and the window is told it has the focus.
void holdFocus(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkScreen* screen = gdk_screen_get_default();
  // gdk_device_warp takes screen coordinates; the far corner lies outside
  // every test window (they sit at the origin and are smaller than the screen).
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const int w = gdk_screen_get_width(screen), h = gdk_screen_get_height(screen);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gdk_device_warp(pointer, screen, w - 1, h - 1);
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  // gdk_event_free releases the event's window, so the event must own a reference of its own. The
  // key, button and motion events below do the same.
  event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace

// Returns false if the page does not report ready in time. The bundle directory is set before the
// view appears, so that it is in place when the page is looked up.
bool PageHost::load(unsigned timeout_ms) {
  setenv("TAMBORIL_BUNDLE_DIR", sourceRoot().c_str(), 1);
  // Comparing with the count from before means an earlier load cannot satisfy this wait: with 1
  // here, the wait ends at 2.
  const int ready_before = ready_count_;
  viewDidAppear([this](app::VerdelWebHostController&, const std::string& startup) -> std::unique_ptr<app::WebView> {
    auto view = std::make_unique<GtkPageView>(*this, startup);
    // onPushed finds the host through this entry, as its callback data holds only the weak
    // pointer.
    g_object_set_data(G_OBJECT(view->view()), "tamboril-host", this);
    view_ = view.get();
    return view;
  });
  gtk_window_move(GTK_WINDOW(window_), 0, 0);
  holdFocus(window_);
  return waitUntil([&] { return ready_count_ > ready_before; }, timeout_ms);
}

WebKitWebView* PageHost::webView() const { return view_ ? view_->view() : nullptr; }

// Each message is stored before its type is looked at, so an index into messages_ counts messages
// of every type. Returning true marks the message as handled here.
bool PageHost::handleScriptMessage(const std::string& type, const json& body) {
  messages_.push_back(body);
  if (type == "log") {
    // Recorded; script errors also go to the test's output.
    if (auto it = body.find("value");
        it != body.end() && it->is_string() && it->get<std::string>().rfind("JS Error", 0) == 0)
      fprintf(stderr, "page: %s\n", it->get<std::string>().c_str());
    return true;
  }
  return false;  // the host's built-in handling ("uiReady" and the update messages)
}

// Blocks in the main loop between checks; the Deadline's timeout is itself a loop event and so
// wakes the last blocking turn. The condition is asked again at the end, so one that came true in
// the same turn as the timeout still counts as success. It may run many times and should bear
// repeating.
bool PageHost::waitUntil(const std::function<bool()>& done, unsigned timeout_ms) {
  Deadline deadline(timeout_ms);
  while (!done() && !deadline.passed) g_main_context_iteration(nullptr, TRUE);
  return done();
}

// Waits for scripts pushed through evaluateJavaScript; those run by eval are not in this count.
void PageHost::settle() {
  waitUntil([this] { return pending_pushes_ <= 0; }, 10000);
}

// The text is the body of an async function: it needs "return" to give a value, may use "await",
// and a returned promise is waited for. Throws ScriptError on a timeout or when the script fails.
// Needs a loaded view.
json PageHost::eval(const std::string& body, unsigned timeout_ms) {
  struct Call {
    bool done = false;
    json value;
    std::string error;
  };
  // Shared by this frame and the callback. If the wait times out and throws, the callback can
  // still run later and write into a Call that is alive; its own share is freed there.
  auto call = std::make_shared<Call>();
  auto* hold = new std::shared_ptr<Call>(call);
  webkit_web_view_call_async_javascript_function(
      webView(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          (*held)->error = error->message;
          g_error_free(error);
        } else {
          (*held)->value = jsonOfValue(value);
        }
        if (value) g_object_unref(value);
        (*held)->done = true;
      },
      hold);
  if (!waitUntil([&] { return call->done; }, timeout_ms)) throw ScriptError("script timed out: " + body);
  if (!call->error.empty()) throw ScriptError(call->error + " in: " + body);
  return call->value;
}

// "from" is a position in messages_ across all types, not a count of this type; one past the end
// gives an empty list. Bodies that are not objects are skipped.
std::vector<json> PageHost::messagesOfType(const std::string& type, size_t from) const {
  std::vector<json> out;
  for (size_t i = from; i < messages_.size(); ++i) {
    const json& m = messages_[i];
    if (m.is_object() && m.value("type", std::string()) == type) out.push_back(m);
  }
  return out;
}

// A matching message that has already arrived at or after "from" is returned at once. To wait for
// a new one, take the position before triggering it. Gives nullopt on a timeout.
std::optional<json> PageHost::waitMessage(const std::string& type, size_t from, unsigned timeout_ms) {
  waitUntil([&] { return !messagesOfType(type, from).empty(); }, timeout_ms);
  auto found = messagesOfType(type, from);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<std::string> PageHost::logLines(size_t from) const {
  std::vector<std::string> out;
  for (const json& m : messagesOfType("log", from)) {
    // Values that are not strings are written as JSON, so a logged number 3 becomes "3"; messages
    // without a value are left out.
    if (auto it = m.find("value"); it != m.end()) out.push_back(it->is_string() ? it->get<std::string>() : it->dump());
  }
  return out;
}

std::vector<std::string> PageHost::scriptErrors() const {
  std::vector<std::string> out;
  for (const std::string& line : logLines())
    if (line.rfind("JS Error", 0) == 0) out.push_back(line);
  return out;
}

namespace {

// Event times in ms that always advance, as a real device's do.
guint32 eventTime() {
  static guint32 last = 0;
  const guint32 now = static_cast<guint32>(g_get_monotonic_time() / 1000);
  // With last at 500, a second event in the same millisecond gets 501; once the clock reads 600,
  // the next gets 600.
  last = now > last ? now : last + 1;
  return last;
}

GdkDevice* deviceOf(bool keyboard) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  return keyboard ? gdk_seat_get_keyboard(seat) : gdk_seat_get_pointer(seat);
}

}  // namespace

// WebKit sends a mouse or key event to the page only once the page has
// handled the one before, so a test waits until the page has seen the last
// event it sent: `arm` before sending, `awaitInput` after.
void PageHost::armInput(const char* dom_event) {
  eval(std::string("window.__tamborilInput = new Promise((done) => window.addEventListener('") + dom_event +
       "', () => done(true), {once: true, capture: true})); return 0;");
}

// Throws ScriptError, through eval, if the event does not come within ten seconds.
void PageHost::awaitInput() { eval("return await window.__tamborilInput;", 10000); }

void PageHost::pressKey(guint keyval, GdkModifierType modifiers) {
  GtkWidget* widget = GTK_WIDGET(webView());
  holdFocus(window_);
  gtk_widget_grab_focus(widget);
  // Press and release go out together, so the wait is for the last event the page gets from them.
  armInput("keyup");
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // Looks up a physical key that yields this keyval; the first entry serves. With none found, the
  // key code and group stay zero and the keyval alone describes the key. The modifiers are just
  // those passed in.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_)));
    event->key.send_event = TRUE;
    event->key.time = eventTime();
    event->key.state = modifiers;
    event->key.keyval = keyval;
    if (n > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
    }
    gdk_event_set_device(event, deviceOf(true));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
  awaitInput();
}

namespace {

void sendButton(GtkWidget* widget, GdkEventType type, double x, double y) {
  GdkEvent* event = gdk_event_new(type);
  event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->button.send_event = TRUE;
  event->button.time = eventTime();
  event->button.x = x;
  event->button.y = y;
  event->button.button = 1;
  // The state describes the buttons as they were before the event: none held at a press, button 1
  // held at a release.
  event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
  gdk_event_set_device(event, deviceOf(false));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void sendMotion(GtkWidget* widget, double x, double y, bool pressed) {
  GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
  event->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->motion.send_event = TRUE;
  event->motion.time = eventTime();
  event->motion.x = x;
  event->motion.y = y;
  event->motion.state = pressed ? GDK_BUTTON1_MASK : 0;
  gdk_event_set_device(event, deviceOf(false));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace

// Coordinates are relative to the view's window. Only pointerup, the last of the three events, is
// waited for.
void PageHost::click(double x, double y) {
  GtkWidget* widget = GTK_WIDGET(webView());
  armInput("pointerup");
  sendMotion(widget, x, y, false);
  sendButton(widget, GDK_BUTTON_PRESS, x, y);
  sendButton(widget, GDK_BUTTON_RELEASE, x, y);
  awaitInput();
}

// Waits after the press, each move and the release, so that the page sees every step by itself.
void PageHost::drag(double x, double y, double dx, double dy, int steps) {
  GtkWidget* widget = GTK_WIDGET(webView());
  sendMotion(widget, x, y, false);
  armInput("pointerdown");
  sendButton(widget, GDK_BUTTON_PRESS, x, y);
  awaitInput();
  // Each move waits until the page has seen it.
  for (int i = 1; i <= steps; ++i) {
    armInput("pointermove");
    // The moves divide the way evenly and end on the target: x = 10, dx = 30 and 3 steps give 20,
    // 30 and 40.
    sendMotion(widget, x + dx * i / steps, y + dy * i / steps, true);
    awaitInput();
  }
  armInput("pointerup");
  sendButton(widget, GDK_BUTTON_RELEASE, x + dx, y + dy);
  awaitInput();
}

namespace {

// The viewport as the web view draws it; nullptr on failure.
cairo_surface_t* takeSnapshot(PageHost& host, WebKitWebView* view) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  auto shot = std::make_shared<Shot>();
  auto* hold = new std::shared_ptr<Shot>(shot);
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Shot>> held(static_cast<std::shared_ptr<Shot>*>(data));
        (*held)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        (*held)->done = true;
      },
      hold);
  if (!host.waitUntil([&] { return shot->done; }, 15000)) return nullptr;
  return shot->surface;
}

}  // namespace

// The rect is x, y, width, height in view coordinates, with fractions cut off; one without exactly
// four numbers is ignored and the whole view is written.
bool PageHost::snapshot(const std::string& png_path, std::optional<std::vector<double>> rect) {
  cairo_surface_t* whole = takeSnapshot(*this, webView());
  if (!whole) return false;
  cairo_surface_t* out = whole;
  if (rect && rect->size() == 4) {
    const int x = static_cast<int>((*rect)[0]), y = static_cast<int>((*rect)[1]);
    // At least one pixel each way, so a width of 0.4, cut to 0, still makes a usable image.
    const int w = std::max(1, static_cast<int>((*rect)[2])), h = std::max(1, static_cast<int>((*rect)[3]));
    out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(out);
    // Shifts the view so that the rect's corner lands on the origin: for x = 10, y = 20, view
    // pixel (10, 20) becomes (0, 0).
    cairo_set_source_surface(cr, whole, -x, -y);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  const bool ok = cairo_surface_write_to_png(out, png_path.c_str()) == CAIRO_STATUS_SUCCESS;
  if (out != whole) cairo_surface_destroy(out);
  cairo_surface_destroy(whole);
  return ok;
}

// Returns red, green and blue. A point outside the view paints nothing on the cleared surface and
// reads as {0, 0, 0}.
std::optional<std::array<int, 3>> PageHost::pixel(int x, int y) {
  cairo_surface_t* whole = takeSnapshot(*this, webView());
  if (!whole) return std::nullopt;
  // Copy into a known format, then read the one pixel.
  cairo_surface_t* one = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(one);
  cairo_set_source_surface(cr, whole, -x, -y);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Cairo requires a flush before the pixel memory is read directly.
  cairo_surface_flush(one);
  // ARGB32 is one native-endian word with alpha on top, so the shifts hold on any byte order:
  // 0xFF336699 gives {51, 102, 153}. Colours are premultiplied by alpha, so a half-transparent one
  // reads darker.
  const uint32_t argb = *reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(one));
  cairo_surface_destroy(one);
  cairo_surface_destroy(whole);
  return std::array<int, 3>{static_cast<int>((argb >> 16) & 0xff), static_cast<int>((argb >> 8) & 0xff),
                            static_cast<int>(argb & 0xff)};
}

void PageHost::resize(int width, int height) {
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  // The new size reaches the page some time after the request, so the page itself is asked until
  // it reports it. Each check runs eval, which enters waitUntil again inside this one, and its
  // ScriptError can pass through to the caller.
  waitUntil(
      [&] {
        json size = eval("return [window.innerWidth, window.innerHeight];");
        return size == json::array({width, height});
      },
      10000);
}

std::string sourceRoot() {
  // A variable that is set but empty counts as unset, and the path built into the program is used.
  if (const char* dir = std::getenv("TAMBORIL_SOURCE_DIR"); dir && *dir) return dir;
  return TAMBORIL_SOURCE_DIR_PATH;
}

std::string snapshotDir() {
  const std::string dir = std::string(TAMBORIL_UI_SNAPSHOT_DIR);
  std::error_code ec;
  // This overload does not throw; if the directory cannot be made, the later write fails and
  // snapshot returns false.
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace tamboril::uitest
