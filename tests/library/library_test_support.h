#pragma once
// Test support for the model library: temporary folders, the stand-in hub
// server (tools/hub_server) as a child process, and an isolated library
// context (own main queue, settings file, HTTP client, VERDEL_HOME).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library/http_client.h"
#include "library/library_context.h"
#include "platform/main_queue.h"
#include "platform/settings.h"

extern char** environ;

namespace tamboril::library::testing {

namespace fs = std::filesystem;

inline std::string makeTempDir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("tamboril-") + tag + "-XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  return made;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Every regular file and folder below `root`, relative, sorted.
inline std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> partialFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& p : listTree(root)) {
    if (HttpClient::isPartialDownloadName(fs::path(p).filename().string())) out.push_back(p);
  }
  return out;
}

// The client removes a temporary file that the completion did not take only
// once the completion has returned, on its own thread: waits for that, with
// a generous bound. True when no temporary file is left below `root`.
inline bool partialFilesGoneSoon(const std::string& root) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!partialFiles(root).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return partialFiles(root).empty();
}

// The stand-in server: a fixture folder served as hub, store and releases.
class HubServer {
 public:
  explicit HubServer(std::string root, std::string releases = "") : root_(std::move(root)) {
    dir_ = makeTempDir("hubsrv");
    config_ = dir_ + "/config.json";
    log_ = dir_ + "/requests.log";
    writeFile(config_, "{}");
    const char* src = std::getenv("TAMBORIL_SOURCE_DIR");
    std::string script = std::string(src ? src : TAMBORIL_TEST_SOURCE_DIR) + "/tools/hub_server/hub_server.py";
    std::string port_file = dir_ + "/port";
    std::vector<std::string> args = {"python3", script,  "--root", root_,         "--config",
                                     config_,   "--log", log_,     "--port-file", port_file};
    if (!releases.empty()) {
      args.push_back("--releases");
      args.push_back(releases);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The interpreter may take a while to start on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      std::string text = readFile(port_file);
      if (!text.empty()) {
        port_ = std::stoi(text);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~HubServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void configure(const nlohmann::json& knobs) { writeFile(config_, knobs.dump()); }
  // "path?query" of every request so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(log_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      std::string r = j["path"].get<std::string>();
      if (!j["query"].get<std::string>().empty()) r += "?" + j["query"].get<std::string>();
      out.push_back(r);
    }
    return out;
  }
  void clearLog() { writeFile(log_, ""); }
  // Whether a request whose line contains `part` has arrived; safe to ask
  // while the server may be writing a line.
  bool requested(const std::string& part) const { return readFile(log_).find(part) != std::string::npos; }

 private:
  std::string root_, dir_, config_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// An isolated library context: VERDEL_HOME, settings file, main queue on
// its own GLib context, HTTP client with a short stall limit.
class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = makeTempDir("lib");
    ::setenv("VERDEL_HOME", (base_ + "/vh").c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);  // the stand-in server is local
    home_ = base_ + "/vh/quillon-v3";
    context_ = g_main_context_new();
    queue_ = std::make_unique<platform::MainQueue>(context_);
    settings_ = std::make_unique<platform::Settings>(base_ + "/settings.json");
    HttpClient::Options options;
    options.low_speed_time_s = 2;
    options.connect_timeout_s = 5;
    http_ = std::make_unique<HttpClient>(options);
    LibraryContext::setMainQueue(queue_.get());
    LibraryContext::setSettings(settings_.get());
    LibraryContext::setHttp(http_.get());
  }
  void TearDown() override {
    http_->shutdown();
    queue_->shutdown();
    LibraryContext::setHttp(nullptr);
    LibraryContext::setSettings(nullptr);
    LibraryContext::setMainQueue(nullptr);
    http_.reset();
    queue_.reset();
    settings_.reset();
    g_main_context_unref(context_);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  bool runUntil(const std::function<bool()>& done, unsigned timeout_ms = 20000) {
    return queue_->run_until(done, timeout_ms);
  }
  void pointAt(const HubServer& server) {
    settings_->set_string(kHubURLKey, server.url());
    settings_->set_string(kStoreURLKey, server.url());
  }

  std::string base_, home_;
  GMainContext* context_ = nullptr;
  std::unique_ptr<platform::MainQueue> queue_;
  std::unique_ptr<platform::Settings> settings_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace tamboril::library::testing
