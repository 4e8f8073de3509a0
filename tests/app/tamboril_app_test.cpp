// The real application, each test on an X server of its own (and the sound
// server of scripts/with-services when there is one): its window, the page
// from a fixture bundle in test mode, the bridge both ways, the menus'
// shortcuts, a dead web process, and every way to quit. The window's
// screenshot and the application's logs are kept under the build folder.
// Skipped without Xvfb, xdotool, xprop or ImageMagick's import.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app_process.h"
#include "private_display.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "window_close_request.h"

namespace tamboril::app::testing {
namespace {

using tamboril::testing::TempDir;
using namespace std::chrono_literals;

const std::string kFixtureBundle = std::string(TAMBORIL_SOURCE_DIR_PATH) + "/tests/app/fixtures/bundle";
const std::string kArtifacts = TAMBORIL_TEST_ARTIFACTS_DIR;
constexpr auto kStartBound = 60s;
constexpr auto kEventBound = 30s;

bool haveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// The line of the fixture page holding `marker`, counted from 1.
int fixtureLine(const std::string& marker) {
  std::ifstream in(kFixtureBundle + "/ui/index.html");
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(marker) != std::string::npos) return n;
  return -1;
}

// The colour of pixel (x, y) of a binary PPM (P6, 8 bits).
struct Rgb {
  int r, g, b;
};
std::optional<Rgb> ppmPixel(const std::string& ppm, int x, int y) {
  std::istringstream in(ppm);
  std::string magic;
  int width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  in.get();
  if (magic != "P6" || max != 255 || x >= width || y >= height) return std::nullopt;
  const size_t at = static_cast<size_t>(in.tellg()) + 3 * (static_cast<size_t>(y) * width + x);
  if (at + 3 > ppm.size()) return std::nullopt;
  return Rgb{static_cast<unsigned char>(ppm[at]), static_cast<unsigned char>(ppm[at + 1]),
             static_cast<unsigned char>(ppm[at + 2])};
}

class TamborilAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "xprop", "import"})
      TAMBORIL_NEED_SERVICE(haveTool(tool), tool << " is not installed");
    display_ = std::make_unique<PrivateDisplay>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    std::filesystem::create_directories(kArtifacts);
    // A releases document with nothing newer, so no check leaves the machine.
    std::ofstream(home_ / "releases.json") << R"({"releases": []})";
  }

  // Starts the application with the fixture page in test mode and a home,
  // settings and model folder of its own.
  void start(const std::string& log_name) {
    log_path_ = kArtifacts + "/" + log_name;
    app_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{TAMBORIL_APP_PATH, "--skip_model_load",
                                                                "--releases_url=file://" + (home_ / "releases.json")},
                                       environmentWith({{"HOME", home_.path()},
                                                        {"XDG_CONFIG_HOME", home_ / "config"},
                                                        {"VERDEL_HOME", home_ / "verdel"},
                                                        {"TAMBORIL_BUNDLE_DIR", kFixtureBundle},
                                                        {"TAMBORIL_PAGE_TEST", "1"},
                                                        {"DISPLAY", display_->name()},
                                                        {"WAYLAND_DISPLAY", std::nullopt},
                                                        // The web view's transparency, which this test
                                                        // looks at, needs WebKit's compositing.
                                                        {"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt},
                                                        {"TAMBORIL_DEV_SERVER_PORT", std::nullopt}}),
                                       home_ / "stdout", log_path_);
    ASSERT_TRUE(app_->started());
  }
  std::string log() const { return app_->err(); }
  // Waits until the log holds `line` (a whole line) `times` times.
  bool waitForLine(const std::string& line, size_t times = 1, std::chrono::milliseconds bound = kEventBound) {
    return pollUntil([&] { return occurrences(log(), line + "\n") >= times || !app_->running(); }, bound) &&
           occurrences(log(), line + "\n") >= times;
  }
  // The application's visible window, found by its title.
  unsigned long findWindow() {
    std::string found;
    pollUntil(
        [&] {
          found = tool({"xdotool", "search", "--onlyvisible", "--name", "^Zentra3 - Tamboril$"});
          return !found.empty() || !app_->running();
        },
        kStartBound);
    return found.empty() ? 0 : std::stoul(found);
  }
  // Runs an X tool on the test's display; its output.
  std::string tool(const std::vector<std::string>& argv) {
    return commandOutput(argv, environmentWith({{"DISPLAY", display_->name()}}), home_.path());
  }
  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "50"};
    argv.insert(argv.end(), names.begin(), names.end());
    ChildProcess run(argv, environmentWith({{"DISPLAY", display_->name()}}), home_ / "keys.out", home_ / "keys.err");
    ASSERT_TRUE(run.waitExit(kEventBound));
  }
  // Waits for the application's end: exit status 0 and one shutdown.
  void expectCleanExit() {
    const auto status = app_->waitExit(kEventBound);
    ASSERT_TRUE(status) << "still running\n" << log();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << log();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << log();
    EXPECT_EQ(occurrences(log(), "Tamboril: shutting down\n"), 1u) << log();
  }

  std::unique_ptr<PrivateDisplay> display_;
  TempDir home_;
  std::string log_path_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(TamborilAppTest, WindowPageBridgeShortcutsAndQuit) {
  start("tamboril-app.log");
  const unsigned long window = findWindow();
  ASSERT_NE(window, 0u) << log();
  const std::string id = std::to_string(window);

  // The window: its size, its minimum size, its title.
  EXPECT_NE(tool({"xdotool", "getwindowgeometry", id}).find("Geometry: 1200x750"), std::string::npos);
  EXPECT_NE(tool({"xprop", "-id", id, "WM_NORMAL_HINTS"}).find("program specified minimum size: 978 by 605"),
            std::string::npos);

  // The page loads in test mode; its uiReady reaches the native side and a
  // state push comes back.
  ASSERT_TRUE(waitForLine("Tamboril UI: hostMode test", 1, kStartBound)) << log();
  ASSERT_TRUE(waitForLine("Tamboril UI: state isPlaying false")) << log();
  std::string text = log();
  EXPECT_LT(text.find("Tamboril UI: posting uiReady\n"), text.find("Tamboril UI: state isPlaying false\n"));
  EXPECT_TRUE(waitForLine("Tamboril: WKWebView loaded")) << log();

  // An uncaught error on the page is logged with its line.
  const int error_line = fixtureLine("// the error line");
  ASSERT_GT(error_line, 0);
  EXPECT_TRUE(waitForLine("Tamboril UI: JS Error: Error: fixture failure @ line " + std::to_string(error_line)))
      << log();
  ASSERT_TRUE(waitForLine("Tamboril UI: fixture ready")) << log();

  // The window as the user sees it: the page's header over the root colour
  // that shows where the page draws nothing.
  // The page's first paint can follow its "ready" line: captured until the
  // header shows, within the usual bound.
  std::string ppm;
  pollUntil(
      [&] {
        ppm = tool({"import", "-window", id, "-depth", "8", "ppm:-"});
        const auto drawn = ppmPixel(ppm, 600, 60);
        return drawn && drawn->b > 100;
      },
      kEventBound);
  const auto root = ppmPixel(ppm, 600, 600);
  ASSERT_TRUE(root);
  EXPECT_NEAR(root->r, 32, 1);
  EXPECT_NEAR(root->g, 33, 1);
  EXPECT_NEAR(root->b, 36, 1);
  const auto header = ppmPixel(ppm, 600, 60);
  ASSERT_TRUE(header);
  EXPECT_NEAR(header->r, 0x3a, 2);
  EXPECT_NEAR(header->g, 0x6e, 2);
  EXPECT_NEAR(header->b, 0xa5, 2);
  tool({"import", "-window", id, kArtifacts + "/tamboril-window.png"});
  EXPECT_GT(std::filesystem::file_size(kArtifacts + "/tamboril-window.png"), 1000u);

  // Shortcuts: the View menu's developer drawer, and the Edit menu's keys
  // in the page's text fields (the first field has the focus).
  tool({"xdotool", "windowfocus", "--sync", id});
  keys({"ctrl+shift+d"});
  EXPECT_TRUE(waitForLine("Tamboril UI: event toggleDevDrawer null")) << log();
  keys({"ctrl+a", "ctrl+x"});
  EXPECT_TRUE(waitForLine("Tamboril UI: fields a= b=")) << log();
  keys({"Tab", "ctrl+v"});
  EXPECT_TRUE(waitForLine("Tamboril UI: fields a= b=hello")) << log();
  keys({"ctrl+z"});
  EXPECT_TRUE(waitForLine("Tamboril UI: fields a= b=", 2)) << log();
  keys({"ctrl+shift+z"});
  EXPECT_TRUE(waitForLine("Tamboril UI: fields a= b=hello", 2)) << log();

  // Ctrl+Q quits: exit status 0, one shutdown.
  keys({"ctrl+q"});
  expectCleanExit();
}

TEST_F(TamborilAppTest, ADeadWebProcessGivesAReloadedPageNotADeadWindow) {
  start("tamboril-app-web-process.log");
  ASSERT_NE(findWindow(), 0u) << log();
  ASSERT_TRUE(waitForLine("Tamboril UI: state isPlaying false", 1, kStartBound)) << log();
  // The application's web content process, found among its children.
  int killed = 0;
  for (pid_t child : childProcesses(app_->pid(), "WebKitWebProces")) {
    ::kill(child, SIGKILL);
    ++killed;
  }
  ASSERT_GT(killed, 0);
  EXPECT_TRUE(waitForLine("Tamboril: the page's web process crashed; reloading the page")) << log();
  EXPECT_TRUE(waitForLine("Tamboril UI: posting uiReady", 2)) << log();
  EXPECT_TRUE(waitForLine("Tamboril UI: state isPlaying false", 2)) << log();
  app_->signal(SIGTERM);
  expectCleanExit();
}

TEST_F(TamborilAppTest, ClosingTheWindowAndSignalsQuitOnce) {
  struct Case {
    const char* name;
    const char* log_name;
    std::function<void(unsigned long window)> quit;
  };
  const std::vector<Case> cases = {
      {"window closed", "tamboril-app-quit-close.log",
       [this](unsigned long window) { EXPECT_TRUE(requestWindowClose(display_->name().c_str(), window)); }},
      {"SIGTERM twice", "tamboril-app-quit-term.log",
       [this](unsigned long) {
         app_->signal(SIGTERM);
         app_->signal(SIGTERM);
       }},
      {"SIGINT", "tamboril-app-quit-int.log", [this](unsigned long) { app_->signal(SIGINT); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.log_name);
    const unsigned long window = findWindow();
    ASSERT_NE(window, 0u) << log();
    ASSERT_TRUE(waitForLine("Tamboril UI: posting uiReady", 1, kStartBound)) << log();
    c.quit(window);
    expectCleanExit();
    app_.reset();
  }
}

}  // namespace
}  // namespace tamboril::app::testing
