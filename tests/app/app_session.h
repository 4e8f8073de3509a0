#pragma once
// One run of the real application for the end-to-end tests of devices,
// calibration, inputs and exports: an X server of its own, a home, settings
// and Verdel folder of its own holding the stand-in demo model (written by
// the fixture tool), the test driver page with the test's own steps, the
// bundle's demo clips, and file dialogs answered from a file. The
// application runs in the page's test mode; what the page received is read
// back from its log.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app_process.h"
#include "private_display.h"
#include "support/temp_dir.h"

namespace tamboril::app::testing {

class AppSession {
 public:
  static constexpr auto kStartBound = std::chrono::seconds(60);

  explicit AppSession(const std::string& artifacts_dir) : artifacts_(artifacts_dir) {
    std::filesystem::create_directories(artifacts_);
    std::filesystem::create_directories(bundle());
    std::filesystem::copy(std::string(TAMBORIL_SOURCE_DIR_PATH) + "/tests/app/fixtures/driver/ui", bundle() + "/ui",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directory_symlink(std::string(TAMBORIL_BUNDLE_DIR_PATH) + "/demo", bundle() + "/demo");
    // No update check leaves the machine.
    std::ofstream(home() + "/releases.json") << R"({"releases": []})";
    std::ofstream(answersPath()).close();
  }
  ~AppSession() { stop(); }

  // Writes the stand-in demo model and resources into the Verdel folder.
  bool installDemoModel() {
    const std::string out =
        commandOutput({TAMBORIL_MAKE_FIXTURES, "--demo"}, environmentWith({{"VERDEL_HOME", verdelHome()}}), home());
    return out.find("demo model written") != std::string::npos;
  }

  std::string home() const { return root_.path(); }
  std::string verdelHome() const { return root_ / "verdel"; }
  std::string configHome() const { return root_ / "config"; }
  std::string settingsPath() const { return configHome() + "/tamboril/settings.json"; }
  std::string bundle() const { return root_ / "bundle"; }
  std::string answersPath() const { return root_ / "answers.txt"; }

  // The steps of the driver page (JavaScript: `window.STEPS = [...]`).
  void setSteps(const std::string& script) { std::ofstream(bundle() + "/ui/steps.js") << script; }
  // Answers for the file dialogs, one per line, in order.
  void setAnswers(const std::vector<std::string>& answers) {
    std::ofstream out(answersPath());
    for (const auto& a : answers) out << a << "\n";
  }

  // Starts the application; its log goes to the artifacts folder as
  // `log_name`.
  bool start(const std::string& log_name) {
    if (!display_) display_ = std::make_unique<PrivateDisplay>();
    if (display_->name().empty()) return false;
    log_path_ = artifacts_ + "/" + log_name;
    app_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{TAMBORIL_APP_PATH, "--releases_url=file://" + home() + "/releases.json"},
        environmentWith({{"HOME", home()},
                         {"XDG_CONFIG_HOME", configHome()},
                         {"VERDEL_HOME", verdelHome()},
                         {"TAMBORIL_BUNDLE_DIR", bundle()},
                         {"TAMBORIL_PAGE_TEST", "1"},
                         {"TAMBORIL_TEST_PANEL_ANSWERS", answersPath()},
                         {"DISPLAY", display_->name()},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"TAMBORIL_DEV_SERVER_PORT", std::nullopt}}),
        home() + "/stdout", log_path_);
    return app_->started();
  }

  // The log of the current or last run, in whole lines.
  std::string log() const { return log_path_.empty() ? std::string() : wholeLines(readText(log_path_)); }
  bool running() { return app_ && app_->running(); }

  // Waits until the page's steps end ("step done"), a wait of the page
  // runs out, or the application ends. True for "step done".
  bool waitForSteps(std::chrono::milliseconds bound) {
    pollUntil(
        [&] {
          const std::string text = log();
          return text.find("Tamboril UI: step done\n") != std::string::npos ||
                 text.find("Tamboril UI: step TIMEOUT") != std::string::npos || !running();
        },
        bound);
    return log().find("Tamboril UI: step done\n") != std::string::npos;
  }
  bool waitForLine(const std::string& line, std::chrono::milliseconds bound) {
    return pollUntil([&] { return log().find(line) != std::string::npos || !running(); }, bound) &&
           log().find(line) != std::string::npos;
  }

  // Quits the application (SIGTERM) and waits for its end: true for a clean
  // exit.
  bool stop() {
    if (!app_) return true;
    app_->signal(SIGTERM);
    const auto status = app_->waitExit(std::chrono::seconds(40));
    const bool clean = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    app_.reset();
    return clean;
  }

  // The values the page logged for a state key / an event, in order. With
  // `after`, only those after the first line holding that text.
  std::vector<nlohmann::json> states(const std::string& key, const std::string& after = "") const {
    return values("Tamboril UI: state " + key + " ", after);
  }
  std::vector<nlohmann::json> events(const std::string& name, const std::string& after = "") const {
    return values("Tamboril UI: event " + name + " ", after);
  }
  // The log lines that start with `prefix`.
  std::vector<std::string> lines(const std::string& prefix, const std::string& after = "") const {
    std::vector<std::string> out;
    for (std::string& line : logLines(textAfter(after)))
      if (line.rfind(prefix, 0) == 0) out.push_back(std::move(line));
    return out;
  }

  nlohmann::json settings() const {
    std::ifstream in(settingsPath());
    return nlohmann::json::parse(in, nullptr, false);
  }

 private:
  std::string textAfter(const std::string& after) const {
    const std::string text = log();
    if (after.empty()) return text;
    const size_t at = text.find(after);
    return at == std::string::npos ? std::string() : text.substr(at);
  }
  std::vector<nlohmann::json> values(const std::string& prefix, const std::string& after) const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : lines(prefix, after)) {
      out.push_back(nlohmann::json::parse(line.substr(prefix.size()), nullptr, false));
    }
    return out;
  }

  tamboril::testing::TempDir root_;
  std::string artifacts_;
  std::unique_ptr<PrivateDisplay> display_;
  std::string log_path_;
  std::unique_ptr<ChildProcess> app_;
};

}  // namespace tamboril::app::testing
