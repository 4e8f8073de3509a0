#pragma once
// A PulseAudio daemon of one test's own, started as scripts/with-services
// starts the shared one (the native protocol on a socket in a private
// runtime folder, anonymous clients, a 48 kHz stereo null sink
// "tamboril_null" and module-always-sink), plus any null sinks the test
// names. It can be killed, as a crash or a desktop restarting its sound
// services does, and an equal one started on the same socket; and it can
// hang (stopped by a signal) and go on again.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace tamboril::testing {

class PrivatePulseServer {
 public:
  // `extra_sinks`: names of more null sinks, loaded before "tamboril_null"
  // (the first sink loaded becomes the server's default).
  explicit PrivatePulseServer(std::vector<std::string> extra_sinks = {}) : extra_sinks_(std::move(extra_sinks)) {
    std::filesystem::create_directories(dir_ / "xdg/pulse");
    std::filesystem::create_directories(dir_ / "home");
    ::chmod((dir_ / "xdg").c_str(), 0700);
  }
  ~PrivatePulseServer() { kill(); }
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  static bool installed() { return std::system("command -v pulseaudio >/dev/null 2>&1") == 0; }

  // What clients put in PULSE_SERVER.
  std::string address() const { return "unix:" + socket_path(); }

  // Starts the daemon and waits until it answers; false when it does not
  // within `bound`.
  bool start(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    if (!spawn()) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Starts the daemon and stops it (SIGSTOP) as soon as its socket takes
  // connections, before it can answer: a server that takes connections and
  // never answers, until resume(). (The socket file exists from its bind,
  // before it listens: a client then is refused, which is not a hang.)
  // False when the socket took no connection within `bound`.
  bool start_hung(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::error_code ec;
    std::filesystem::remove(socket_path(), ec);  // a killed daemon leaves its socket behind
    if (!spawn()) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (takes_connections()) {
        stop();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  // The daemon hangs (SIGSTOP): connections are taken, nothing is answered.
  // answers() must not be asked meanwhile (pactl would wait for it).
  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  // The hung daemon goes on (SIGCONT).
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  // Ends the daemon at once (SIGKILL, as a crash) and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool answers() const { return pactl("info >/dev/null 2>&1") == 0; }
  // pactl against this daemon; its exit status.
  int pactl(const std::string& arguments) const {
    return std::system(("pactl -s " + address() + " " + arguments).c_str());
  }

 private:
  std::string socket_path() const { return dir_ / "xdg/pulse/native"; }

  // Whether a connection to the socket is accepted (by the kernel, on
  // behalf of a listening daemon): the daemon need not answer it.
  bool takes_connections() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path();
    if (path.size() >= sizeof(address.sun_path)) {
      ::close(fd);
      return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return taken;
  }

  // Starts the daemon (after ending one still running); false when it could
  // not be started.
  bool spawn() {
    kill();
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--system=false",
                                     "--disallow-exit=false",
                                     "-L",
                                     "module-native-protocol-unix socket=" + socket_path() + " auth-anonymous=1"};
    for (const std::string& sink : extra_sinks_) {
      args.push_back("-L");
      args.push_back("module-null-sink sink_name=" + sink + " rate=48000 channels=2");
    }
    for (const char* module :
         {"module-null-sink sink_name=tamboril_null rate=48000 channels=2", "module-always-sink"}) {
      args.push_back("-L");
      args.push_back(module);
    }
    std::vector<std::string> env = {"HOME=" + (dir_ / "home"), "XDG_RUNTIME_DIR=" + (dir_ / "xdg")};
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
          entry.rfind("PULSE_SERVER=", 0) != 0)
        env.push_back(entry);
    }
    std::vector<char*> c_args, c_env;
    for (auto& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = dir_ / ("pulse" + std::to_string(++starts_) + ".log");
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, c_args.data(), c_env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid_ > 0;
  }

  TempDir dir_;
  std::vector<std::string> extra_sinks_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

// Clients find their server through PULSE_SERVER: `address` for the
// scope's length, what it was before afterwards.
class UsePulseServer {
 public:
  explicit UsePulseServer(const std::string& address) {
    if (const char* before = std::getenv("PULSE_SERVER")) before_ = before;
    ::setenv("PULSE_SERVER", address.c_str(), 1);
  }
  ~UsePulseServer() {
    if (before_) {
      ::setenv("PULSE_SERVER", before_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  UsePulseServer(const UsePulseServer&) = delete;
  UsePulseServer& operator=(const UsePulseServer&) = delete;

 private:
  std::optional<std::string> before_;
};

}  // namespace tamboril::testing
