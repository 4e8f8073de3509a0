#pragma once
// For end-to-end tests only, and off unless asked for: when the environment
// variable TAMBORIL_TEST_DRIVER names a FIFO, every line written to it is
// run as JavaScript in the page's main frame (inside a function, so `return`
// and local names work). The lines use the page as a person would: they
// click its controls, type into its fields and dispatch the events a person's
// input dispatches, so every message goes through the real page, the bridge
// and the controller. Nothing else is read: a path that is not a FIFO of
// the user's own that only they can write to is refused (platform/own_fifo.h),
// with the reason logged. A script that throws is logged as
// "Tamboril test driver: error: <message>".

#include <glib.h>

#include <memory>
#include <string>

namespace tamboril::app {

class VerdelWebHostController;

class TestDriver {
 public:
  static constexpr char kEnvironmentVariable[] = "TAMBORIL_TEST_DRIVER";

  // The driver reading the FIFO the variable names, on the GLib main loop;
  // nullptr when the variable is unset or empty, or (logged) when the path
  // is refused.
  static std::unique_ptr<TestDriver> fromEnvironment(VerdelWebHostController& host);
  ~TestDriver();
  TestDriver(const TestDriver&) = delete;
  TestDriver& operator=(const TestDriver&) = delete;

 private:
  TestDriver(VerdelWebHostController& host, int read_fd, int hold_fd);
  static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);
  void runLine(const std::string& line);

  VerdelWebHostController& host_;
  int read_fd_;
  int hold_fd_;  // our own writer, so that a test closing its end is no end of input
  guint source_ = 0;
  std::string pending_;
};

}  // namespace tamboril::app
