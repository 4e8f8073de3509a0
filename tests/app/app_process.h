#pragma once
// Child processes for the application's process tests: the program with a
// chosen environment, its output collected in files, waited for by polling
// with generous bounds.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_log.h"

extern char** environ;

namespace tamboril::app::testing {

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` every 20 ms until it holds or `timeout` passes.
inline bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The environment of this process with `changes` applied (an empty
// optional removes the variable).
inline std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.count(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// One child process; standard output and error go to files. Killed (by its
// id) if still running when destroyed.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::string& stdout_path, const std::string& stderr_path)
      : stdout_path_(stdout_path), stderr_path_(stderr_path) {
    std::vector<std::string> args = argv, env = environment;
    std::vector<char*> c_args, c_env;
    for (auto& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Reaps the process when it has ended.
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // What the process wrote so far, in whole lines; everything once it is
  // known to have ended.
  std::string out() const { return written(stdout_path_); }
  std::string err() const { return written(stderr_path_); }

  // The wait status once the process ended within `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    pollUntil([this] { return !running(); }, timeout);
    return status_;
  }
  void signal(int number) {
    if (running()) ::kill(pid_, number);
  }

 private:
  std::string written(const std::string& path) const {
    const std::string text = readText(path);
    return status_ ? text : wholeLines(text);
  }

  std::string stdout_path_, stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The processes whose parent is `parent` and whose name starts with
// `name_prefix` (names are cut at 15 characters).
inline std::vector<pid_t> childProcesses(pid_t parent, const std::string& name_prefix) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string stat = readText("/proc/" + std::string(entry->d_name) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    char state = 0;
    pid_t ppid = 0;
    std::istringstream(stat.substr(close + 2)) >> state >> ppid;
    if (ppid == parent && name.rfind(name_prefix, 0) == 0) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// How many times `needle` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Runs a command to its end and returns its standard output ("" on failure).
inline std::string commandOutput(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                 const std::string& scratch_dir) {
  ChildProcess child(argv, environment, scratch_dir + "/command.out", scratch_dir + "/command.err");
  if (!child.started()) return "";
  const auto status = child.waitExit(std::chrono::seconds(60));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return "";
  return child.out();
}

}  // namespace tamboril::app::testing
