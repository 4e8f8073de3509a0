#pragma once
// An X server (Xvfb) of one test's own, so that windows, focus and keys of
// tests running side by side never meet. Xvfb picks a free display number
// itself and reports it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace tamboril::app::testing {

class PrivateDisplay {
 public:
  PrivateDisplay() {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    char program[] = "Xvfb";
    char displayfd[] = "-displayfd";
    char fd[] = "3";
    char screen[] = "-screen";
    char number[] = "0";
    char geometry[] = "1280x800x24";
    char nolisten[] = "-nolisten";
    char tcp[] = "tcp";
    // Without -noreset the server resets whenever its last client leaves,
    // and a client that connects meanwhile is refused.
    char noreset[] = "-noreset";
    char* argv[] = {program, displayfd, fd, screen, number, geometry, nolisten, tcp, noreset, nullptr};
    if (posix_spawnp(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    // The display number, then a line end, once the server accepts clients.
    std::string number_text;
    pollfd waiting{report[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&waiting, 1, 30000) > 0) {
      char c;
      if (::read(report[0], &c, 1) != 1 || c == '\n') break;
      number_text.push_back(c);
    }
    ::close(report[0]);
    if (!number_text.empty()) name_ = ":" + number_text;
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":<number>", or "" when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace tamboril::app::testing
