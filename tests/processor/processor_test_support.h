#pragma once
// Shared helpers of the processor tests: temporary folders, child
// processes, fixture generation, and the one processor a test process makes
// before any other array work (imported functions bind to the first CPU
// stream of the process).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "processor/tamboril_processor.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tamboril::testing {

inline TamborilProcessor& shared_processor() {
  static TamborilProcessor* p = [] {
    auto* proc = new TamborilProcessor();
    mlx::core::set_default_stream(proc->cpu_stream_);
    return proc;
  }();
  return *p;
}

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs argv[0] with the given arguments (no shell), capturing both streams.
inline ProcessResult run_process(const std::vector<std::string>& argv) {
  TempDir io;
  const std::string out_path = io / "out", err_path = io / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  ProcessResult r;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// Writes the named stand-in fixtures into `dir` (a separate process exports).
inline void make_fixtures(const std::string& dir, const std::string& names) {
  ProcessResult r = run_process({TAMBORIL_MAKE_FIXTURES, dir, "--only", names});
  if (r.exit_code != 0) throw std::runtime_error("make_fixtures failed: " + r.err);
}

// init on a thread of its own, as the controller's restart runs it, with
// its log lines kept out of the test's output; returns init's error.
inline std::string init_quietly(TamborilProcessor& p, const TamborilProcessor::Config& c) {
  std::string error;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::thread worker([&] { error = p.init(c); });
  worker.join();
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  return error;
}

}  // namespace tamboril::testing
