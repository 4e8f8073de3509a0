#pragma once
// The application object: it owns the processor (by value, for the life of
// the process), the launch options, the main controller and the window with
// its menus, and ends the controller's work exactly once when the
// application quits (window closed, the Quit item, SIGINT or SIGTERM).

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tamboril_controller.h"
#include "app/tamboril_launch_options.h"
#include "processor/tamboril_processor.h"

namespace tamboril::app {

class AppDelegate {
 public:
  static constexpr char kWindowTitle[] = "Zentra3 - Tamboril";
  static constexpr int kWindowWidth = 1200;
  static constexpr int kWindowHeight = 750;
  static constexpr int kMinWindowWidth = 978;
  static constexpr int kMinWindowHeight = 605;

  // initWithLaunchOptions: `process_arguments` is the command line as the
  // controller reads it (program name first).
  AppDelegate(const TamborilLaunchOptions& launch_options, std::vector<std::string> process_arguments);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Creates the controller, the menus and the window, and shows it.
  void applicationDidFinishLaunching();

  // Quits: the controller's shutdown (once, however often this is called),
  // then the main loop ends.
  void terminate();

  TamborilController* controller() const { return controller_.get(); }
  GtkWindow* window() const { return GTK_WINDOW(window_); }

 private:
  void applicationWillTerminate();
  GtkWidget* setupMenuBar(GtkAccelGroup* accelerators);
  void performEditingCommand(const char* command);

  TamborilProcessor processor_;
  TamborilLaunchOptions launch_options_;
  std::vector<std::string> process_arguments_;
  std::unique_ptr<TamborilController> controller_;
  GtkWidget* window_ = nullptr;
  GtkWidget* root_view_ = nullptr;
  bool terminating_ = false;
  std::vector<guint> signal_sources_;
};

}  // namespace tamboril::app
