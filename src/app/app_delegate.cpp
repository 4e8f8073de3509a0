/*
 * Builds the main window around the controller and turns GTK signals into calls on it. The
 * controller comes first, then the window, menu bar and root view, and the final show maps the
 * window, which gives the controller a web view factory for the root view. Unmapping takes that
 * view away again. Menu items reach the delegate through one shared signal handler. The close
 * button, the Quit item and the two process signals all meet in terminate(), which shuts the
 * controller down before the main loop ends; the widgets live on until the destructor.
 */
#include "app/app_delegate.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "app/gtk_file_panels.h"
#include "app/gtk_web_view.h"
#include "app/scripted_file_panels.h"
#include "platform/log.h"
#include "platform/main_queue.h"

namespace tamboril::app {

namespace {

// The root view's colour, shown until the page paints.
constexpr double kRootRed = 0.125, kRootGreen = 0.129, kRootBlue = 0.141;

// Runs as a "draw" handler and reads the allocation each time, so the fill follows a resize. FALSE
// lets GTK go on to draw the children.
gboolean paintRootView(GtkWidget* widget, cairo_t* cr, gpointer) {
  cairo_set_source_rgba(cr, kRootRed, kRootGreen, kRootBlue, 1.0);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  cairo_fill(cr);
  return FALSE;  // the web view draws on top
}

// A port from TAMBORIL_DEV_SERVER_PORT, or nothing when unset or not a port.
std::optional<int> devServerPortFromEnvironment() {
  const char* text = std::getenv("TAMBORIL_DEV_SERVER_PORT");
  // An empty value needs its own test: strtol would return 0 with `end` at the terminator, which
  // would pass below as port 0.
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  // The whole text must be the number: "8080" gives 8080, while "8080x" stops at the x and is
  // refused. A number too large for long comes back as LONG_MAX or LONG_MIN and fails the range
  // test.
  if (*end != '\0' || port < 0 || port > 65535) return std::nullopt;
  return static_cast<int>(port);
}

using Action = void (*)(AppDelegate*);

// One menu row. A separator's other fields are never read, and a `key` of 0 means no shortcut. The
// action is a plain function pointer, so its lambda cannot capture and gets the delegate as its
// argument.
struct MenuEntry {
  const char* label;  // nullptr: a separator
  Action action;
  guint key;
  GdkModifierType modifiers;
};

GtkWidget* makeMenu(const char* title, std::initializer_list<MenuEntry> items, AppDelegate* delegate,
                    GtkAccelGroup* accelerators) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
  for (const MenuEntry& entry : items) {
    if (!entry.label) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label);
    // The signal's one user pointer is taken by the delegate, so the action travels on the item
    // itself and the shared handler fetches it from there.
    g_object_set_data(G_OBJECT(item), "tamboril-action", reinterpret_cast<gpointer>(entry.action));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                       auto action =
                           reinterpret_cast<Action>(g_object_get_data(G_OBJECT(menu_item), "tamboril-action"));
                       action(static_cast<AppDelegate*>(data));
                     }),
                     delegate);
    // The shortcut emits the same "activate" signal as a click, so both run the same action.
    if (entry.key != 0)
      gtk_widget_add_accelerator(item, "activate", accelerators, entry.key, entry.modifiers, GTK_ACCEL_VISIBLE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  return top;
}

}  // namespace

AppDelegate::AppDelegate(const TamborilLaunchOptions& launch_options, std::vector<std::string> process_arguments)
    : launch_options_(launch_options), process_arguments_(std::move(process_arguments)) {}

// The order matters. The signal sources go first because they hold `this`. The window goes while
// the controller still exists, since destroying a mapped window emits "unmap" and that handler
// uses the controller. The controller goes last, ahead of the processor it points to.
AppDelegate::~AppDelegate() {
  for (guint id : signal_sources_) g_source_remove(id);
  if (controller_) controller_->viewDidDisappear();
  if (window_) gtk_widget_destroy(window_);
  controller_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
  ControllerServices services;
  services.process_arguments = process_arguments_;
  // The file dialogs: GTK file choosers on the window, or, for tests of the
  // running application only, answers read from a file.
  std::shared_ptr<GtkFilePanels> file_choosers;
  if (const char* answers = std::getenv(ScriptedFilePanels::kVariable); answers && *answers) {
    platform::system_log("Tamboril: test mode: file dialogs are answered from %s", answers);
    services.panels = std::make_shared<ScriptedFilePanels>(answers);
  } else {
    // Kept under its concrete type as well, because the parent window can only be set once it
    // exists, further down. With scripted answers this pointer stays null.
    file_choosers = std::make_shared<GtkFilePanels>();
    services.panels = file_choosers;
  }
  // Must precede the window: the signal handlers and menu actions below use the controller without
  // a null check.
  controller_ = std::make_unique<TamborilController>(&processor_, launch_options_, std::move(services));
  if (const char* test = std::getenv("TAMBORIL_PAGE_TEST"); test && std::string_view(test) == "1")
    controller_->setHostMode("test");
  if (auto port = devServerPortFromEnvironment()) controller_->setDevServerPort(*port);
  // Reads `window_` when a link is opened, not here, so it can be installed before the window is
  // made.
  controller_->setUrlOpener([this](const std::string& url) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(window_), url.c_str(), GDK_CURRENT_TIME, &error)) {
      platform::system_log("%s: could not open %s: %s", controller_->appKeyPrefix().c_str(), url.c_str(),
                           error ? error->message : "no application for it");
      g_clear_error(&error);
    }
  });

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWindowWidth;
  hints.min_height = kMinWindowHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (file_choosers) file_choosers->setParent(GTK_WINDOW(window_));
  controller_->setNativeWindow(window_);

  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), setupMenuBar(accelerators), FALSE, FALSE, 0);
  // The window holds its own reference to the group by now, so the creator's can be dropped.
  g_object_unref(accelerators);
  root_view_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_app_paintable(root_view_, TRUE);
  g_signal_connect(root_view_, "draw", G_CALLBACK(paintRootView), nullptr);
  gtk_box_pack_start(GTK_BOX(column), root_view_, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), column);

  // The page's web view comes and goes with the window's visibility.
  g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<AppDelegate*>(data);
                     self->controller_->viewDidAppear(gtkWebViewFactory(GTK_CONTAINER(self->root_view_)));
                   }),
                   this);
  g_signal_connect(window_, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<AppDelegate*>(data)->controller_->viewDidDisappear();
                   }),
                   this);
  // Closing the window quits the application.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<AppDelegate*>(data)->terminate();
                     // TRUE stops GTK's default handling, which would destroy the window and leave
                     // `window_` dangling for the destructor.
                     return TRUE;
                   }),
                   this);
  // GLib runs these callbacks from the main loop, not in signal context, so terminate() may log
  // and free memory. Continuing keeps the source ids valid for the destructor's removal.
  for (int signal_number : {SIGINT, SIGTERM}) {
    signal_sources_.push_back(g_unix_signal_add(
        signal_number,
        +[](gpointer data) -> gboolean {
          static_cast<AppDelegate*>(data)->terminate();
          return G_SOURCE_CONTINUE;
        },
        this));
  }

  // Comes after the signal connections: showing the window maps it, and a "map" missed here would
  // leave the page without its first web view.
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

GtkWidget* AppDelegate::setupMenuBar(GtkAccelGroup* accelerators) {
  const auto none = static_cast<GdkModifierType>(0);
  const auto ctrl = GDK_CONTROL_MASK;
  const auto ctrl_shift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  GtkWidget* bar = gtk_menu_bar_new();
  gtk_menu_shell_append(
      GTK_MENU_SHELL(bar),
      makeMenu("_Tamboril",
               {{"About Zentra3 - Tamboril",
                 [](AppDelegate* self) {
                   gtk_show_about_dialog(self->window(), "program-name", kWindowTitle, "version", TAMBORIL_VERSION,
                                         "comments", "Plays music along with live audio, in real time.", nullptr);
                 },
                 0, none},
                {nullptr, nullptr, 0, none},
                {"Quit Zentra3 - Tamboril", [](AppDelegate* self) { self->terminate(); }, GDK_KEY_q, ctrl}},
               this, accelerators));
  // The page has no menu of its own: the Edit items (and so their
  // shortcuts, which the window sees before the web view) act on the page.
  gtk_menu_shell_append(
      GTK_MENU_SHELL(bar),
      makeMenu(
          "_Edit",
          {{"Undo", [](AppDelegate* self) { self->performEditingCommand(WEBKIT_EDITING_COMMAND_UNDO); }, GDK_KEY_z,
            ctrl},
           {"Redo", [](AppDelegate* self) { self->performEditingCommand(WEBKIT_EDITING_COMMAND_REDO); }, GDK_KEY_z,
            ctrl_shift},
           {nullptr, nullptr, 0, none},
           {"Cut", [](AppDelegate* self) { self->performEditingCommand(WEBKIT_EDITING_COMMAND_CUT); }, GDK_KEY_x, ctrl},
           {"Copy", [](AppDelegate* self) { self->performEditingCommand(WEBKIT_EDITING_COMMAND_COPY); }, GDK_KEY_c,
            ctrl},
           {"Paste", [](AppDelegate* self) { self->performEditingCommand(WEBKIT_EDITING_COMMAND_PASTE); }, GDK_KEY_v,
            ctrl},
           {"Select All", [](AppDelegate* self) { self->performEditingCommand(WEBKIT_EDITING_COMMAND_SELECT_ALL); },
            GDK_KEY_a, ctrl}},
          this, accelerators));
  gtk_menu_shell_append(GTK_MENU_SHELL(bar),
                        makeMenu("_View",
                                 {{"Developer Drawer", [](AppDelegate* self) { self->controller_->toggleDevDrawer(); },
                                   GDK_KEY_d, ctrl_shift}},
                                 this, accelerators));
  return bar;
}

// With no web view present, or one of another type, the cast gives null and the command is
// dropped.
void AppDelegate::performEditingCommand(const char* command) {
  if (auto* view = dynamic_cast<GtkWebView*>(controller_->webView())) view->executeEditingCommand(command);
}

void AppDelegate::terminate() {
  if (terminating_) return;
  // Set before the shutdown work, so a second quit request arriving during it returns at once.
  terminating_ = true;
  applicationWillTerminate();
  gtk_main_quit();
}

// The view goes before the controller shuts down. viewDidDisappear() is called again by the
// destructor, so it must bear repeated calls.
void AppDelegate::applicationWillTerminate() {
  platform::system_log("%s: shutting down", controller_->appKeyPrefix().c_str());
  controller_->viewDidDisappear();
  controller_->shutdown();
  // Work still queued for the main thread (frames, completions) must not
  // run against a controller that has shut down.
  platform::MainQueue::main().shutdown();
}

}  // namespace tamboril::app
