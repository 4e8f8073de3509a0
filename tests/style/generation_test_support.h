#pragma once
// Helpers of the generation-path tests: the stand-in fixtures written by
// make_generation_fixtures in a child process, the process's first engine
// (imported functions bind to the first stream of their device), and a
// reader of the echo model's audio.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "style/generation_models.h"
#include "style/mlx_engine.h"
#include "style/mlx_engine_impl.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tamboril::testing {

// Makes the first array stream of the process an engine's; call it before
// any other array work of the test process.
inline void claim_first_stream() {
  static quillon::core::MLXEngine* first = new quillon::core::MLXEngine();
  (void)first;
}

// Runs the fixture tool (no shell) and waits for it; its exit code.
inline int run_fixture_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The generation fixtures of one test suite, in a folder of their own.
class GenerationFixtures {
 public:
  GenerationFixtures() {
    claim_first_stream();
    if (run_fixture_tool({TAMBORIL_MAKE_GENERATION_FIXTURES, dir_.path()}) != 0) {
      throw std::runtime_error("make_generation_fixtures failed");
    }
  }
  std::string model(const std::string& name) const { return dir_ / name + "/model.mlxfn"; }
  std::string encoder(const std::string& name = "encoder") const { return dir_ / name + "/encoder.mlxfn"; }
  std::string file(const std::string& relative) const { return dir_ / relative; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// What the echo model saw, read back from one frame of its audio.
struct EchoFrame {
  std::vector<int> cond, negative1, negative2, forced, keys, previous;
  float temperature = 0, top_k = 0, cfg_style = 0, cfg_notes = 0, cfg_drums = 0, counter = 0;
  bool right_is_negated = false;
};

inline std::vector<int> echo_ints(const float* left, int at, int count, float scale) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<int>(std::lround(left[at + i] * scale)));
  return out;
}

// `scale` 32768 reads an int16 model's frame.
inline EchoFrame read_echo(const float* left, const float* right, float scale = 1.0f) {
  namespace e = tamboril::fixtures::echo;
  EchoFrame f;
  f.cond = echo_ints(left, e::kCond, fixtures::kCondCells, scale);
  f.negative1 = echo_ints(left, e::kNegative1, fixtures::kCondCells, scale);
  f.negative2 = echo_ints(left, e::kNegative2, fixtures::kCondCells, scale);
  f.forced = echo_ints(left, e::kForced, 12, scale);
  f.keys = echo_ints(left, e::kKeys, e::kKeyPlaces, scale);
  f.previous = echo_ints(left, e::kPrevious, e::kPreviousPlaces, scale);
  f.temperature = left[e::kTemperature] * scale;
  f.top_k = left[e::kTopK] * scale;
  f.cfg_style = left[e::kCfgStyle] * scale;
  f.cfg_notes = left[e::kCfgNotes] * scale;
  f.cfg_drums = left[e::kCfgDrums] * scale;
  f.counter = left[e::kCounter] * scale;
  f.right_is_negated = true;
  for (int i = 0; i < fixtures::kGenFrame; ++i) {
    if (right[i] != -left[i]) f.right_is_negated = false;
  }
  return f;
}

// One generated frame.
struct Frame {
  std::vector<float> left = std::vector<float>(1920, 99.0f);
  std::vector<float> right = std::vector<float>(1920, 99.0f);
  std::vector<int> tokens = std::vector<int>(12, -999);
  bool ok = false;
  EchoFrame echo(float scale = 1.0f) const { return read_echo(left.data(), right.data(), scale); }
};

inline Frame generate(quillon::core::MLXEngine& engine, bool with_tokens = true) {
  Frame f;
  f.ok = engine.generate_frame(f.left.data(), f.right.data(), with_tokens ? f.tokens.data() : nullptr);
  return f;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The flat tokens of codes: code + 6 + 1024 x level.
inline std::vector<int> flat_tokens(const std::vector<int>& codes) {
  std::vector<int> out;
  for (size_t k = 0; k < codes.size(); ++k) out.push_back(codes[k] + 6 + 1024 * static_cast<int>(k));
  return out;
}

}  // namespace tamboril::testing
