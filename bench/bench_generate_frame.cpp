// generate_frame (condition frame and note states, tuning values and
// negatives written in place, the compiled model called, audio, new state and
// tokens read back) against a direct call of the same compiled function on
// prebuilt inputs, in one run. The two sides alternate in blocks, their order
// swapped from pair to pair; the report is the median of the per-pair time
// ratios with its quartiles.
//
//   bench_generate_frame [pairs] [calls per block]

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "style/mlx_engine.h"
#include "style/mlx_engine_impl.h"

extern char** environ;

namespace mx = mlx::core;
using quillon::core::MLXEngine;
using Clock = std::chrono::steady_clock;

namespace {

int run_fixture_tool(const std::string& dir) {
  std::vector<char*> args{const_cast<char*>(TAMBORIL_MAKE_GENERATION_FIXTURES), const_cast<char*>(dir.c_str()),
                          const_cast<char*>("--only"), const_cast<char*>("echo")};
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

}  // namespace

int main(int argc, char** argv) {
  // Numbers are the pairs and the block size; "--..." options of the other
  // benchmarks (make bench passes them to all) are ignored.
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) != 0) numbers.push_back(std::atoi(argv[i]));
  }
  const int pairs = numbers.size() > 0 ? numbers[0] : 300;
  const int block = numbers.size() > 1 ? numbers[1] : 10;
  if (pairs < 1 || block < 1) {
    std::fprintf(stderr, "usage: %s [pairs] [calls per block]\n", argv[0]);
    return 2;
  }
  // The engine's stream must be the first of the process.
  MLXEngine engine;

  char templ[] = "/tmp/bench_generate_frame_XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::string dir = templ;
  if (run_fixture_tool(dir) != 0) {
    std::fprintf(stderr, "make_generation_fixtures failed\n");
    return 1;
  }
  if (!engine.load_model((dir + "/echo/model.mlxfn").c_str())) return 1;
  auto& impl = MLXEngine::Impl::of(engine);
  engine.set_onset_mode(1);
  engine.set_unmask_width(2);
  engine.set_note_on(60);
  engine.set_note_on(64);

  std::vector<float> left(1920), right(1920);
  std::vector<int> tokens(12);
  for (int i = 0; i < 50; ++i) engine.generate_frame(left.data(), right.data(), tokens.data());

  // The same function on inputs of its own, built once.
  std::vector<mx::array> direct;
  direct.reserve(impl.persistent_args_.size());
  // Buffers of their own (a plain copy may share the engine's buffers, which
  // the engine then stops writing in place).
  for (const mx::array& a : impl.persistent_args_) direct.push_back(mx::add(a, mx::zeros_like(a)));
  mx::eval(direct);
  for (mx::array& a : direct) a.detach();
  const quillon::core::ArrayFunction fn = impl.compiled_fn_;
  auto call_direct = [&] {
    std::vector<mx::array> out = fn(direct);
    mx::eval(out);
  };
  auto call_engine = [&] { engine.generate_frame(left.data(), right.data(), tokens.data()); };
  for (int i = 0; i < 50; ++i) call_direct();

  auto time_block = [&](auto&& call) {
    const auto t0 = Clock::now();
    for (int i = 0; i < block; ++i) call();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / block;
  };
  std::vector<double> ratios, engine_us, direct_us;
  for (int p = 0; p < pairs; ++p) {
    double e = 0, d = 0;
    if (p % 2 == 0) {
      e = time_block(call_engine);
      d = time_block(call_direct);
    } else {
      d = time_block(call_direct);
      e = time_block(call_engine);
    }
    engine_us.push_back(e);
    direct_us.push_back(d);
    ratios.push_back(e / d);
  }
  std::printf("pairs %d, %d calls per block\n", pairs, block);
  std::printf("generate_frame: median %.1f us per frame\n", quantile(engine_us, 0.5));
  std::printf("direct call:    median %.1f us per call\n", quantile(direct_us, 0.5));
  std::printf(
      "generate_frame / direct call: median %.3f (quartiles %.3f .. %.3f, p10 %.3f, p90 %.3f) (target <= 1.10)\n",
      quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75), quantile(ratios, 0.1),
      quantile(ratios, 0.9));
  std::printf("frames whose inputs were rebuilt instead of written in place: %llu\n",
              static_cast<unsigned long long>(impl.rebuilt_input_frames_));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
