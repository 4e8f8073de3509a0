// How large a model this CPU plays: run_step on the decoder stand-in
// (make_fixtures --decoder, a per-frame decoder with the real calling
// convention and state, which runs its conditional row and both negative
// rows through the whole network, as guidance needs) at sizes from a few
// million to a few hundred million parameters, with the process held to 1, 2
// and all cores. Prints the per-frame time of each and, per core count, the
// largest size whose frame stays within the model's share of the 40 ms frame.
//
// The physical limit beside it: a step reads every weight once, so it can be
// no faster than the time to stream the weights from memory. Each column
// also gives that time (at the read bandwidth this machine reaches with as
// many threads as the BLAS uses on those cores) and the step's multiple of it.
//
// The model's share: the inference thread also runs the audio encoder step
// each frame, and the audio threads and the scheduler need their part, so
// the model step may take at most 70 % of the frame (28 ms) at the 90th
// percentile of its frames.
//
//   bench_cpu_scaling [--sizes W1xD1,W2xD2,...]
//
// Each measurement runs in a child process of its own (pinned to its cores
// before MLX starts any thread); each model is written by make_fixtures in
// a process of its own as well.

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "library/paths.h"
#include "platform/blas.h"
#include "processor/model_files.h"
#include "processor/model_step.h"
#include "processor/tamboril_processor.h"

extern char** environ;

namespace mx = mlx::core;
using namespace tamboril;

namespace {

constexpr double kFrameMs = 40.0;
constexpr double kModelShare = 0.70;  // of the frame, at the 90th percentile
constexpr double kMeasureSeconds = 3.0;
constexpr int kMinFrames = 15;
constexpr int kMaxFrames = 400;

struct Size {
  int width;
  int depth;
};

// About 6 M, 14 M, 28 M, 51 M, 85 M, 132 M, 195 M and 308 M parameters.
const std::vector<Size> kDefaultSizes = {{256, 2},  {384, 4},  {512, 6},   {640, 8},
                                         {768, 10}, {896, 12}, {1024, 14}, {1152, 18}};

// The parameter count make_fixtures reports for the model it wrote (the
// stand-in's own count): "<dir> parameters=<n>"; 0 when it reports none.
long long reported_parameters(const std::string& tool_output) {
  const size_t at = tool_output.rfind(" parameters=");
  return at == std::string::npos ? 0 : std::atoll(tool_output.c_str() + at + std::strlen(" parameters="));
}

std::string millions(long long n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f M", static_cast<double>(n) / 1e6);
  return buf;
}

int spawn_and_wait(std::vector<std::string> args, std::string* out = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    if (::pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    ::close(pipe_fds[1]);
    if (rc == 0) {
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// Read bandwidth from memory in GB/s with `threads` threads, each summing its
// share of a buffer far larger than the caches; the best of twenty passes.
double read_bandwidth_gbs(int threads) {
  constexpr size_t kBytes = size_t{1} << 30;
  const size_t words = kBytes / sizeof(std::uint64_t);
  std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[words]);
  const auto share = [&](int t) {
    const size_t begin = words * static_cast<size_t>(t) / static_cast<size_t>(threads);
    const size_t end = words * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
    return std::pair<size_t, size_t>(begin, end);
  };
  const auto each_thread = [&](auto&& work) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { work(share(t)); });
    for (auto& th : pool) th.join();
  };
  each_thread([&](std::pair<size_t, size_t> r) {  // each thread touches its own pages first
    for (size_t i = r.first; i < r.second; ++i) buffer[i] = i;
  });
  double best = 0;
  std::atomic<std::uint64_t> sink{0};
  for (int pass = 0; pass < 20; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    each_thread([&](std::pair<size_t, size_t> r) {
      std::uint64_t a = 0, b = 0, c = 0, d = 0;
      size_t i = r.first;
      for (; i + 4 <= r.second; i += 4) {
        a += buffer[i];
        b += buffer[i + 1];
        c += buffer[i + 2];
        d += buffer[i + 3];
      }
      for (; i < r.second; ++i) a += buffer[i];
      sink += a + b + c + d;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(kBytes) / seconds / 1e9);
  }
  return best;
}

// Holds this process to the first `cores` CPUs it may use and sets the
// BLAS's threads for them; returns the BLAS's thread count, 0 on failure.
int pin_to_cores(int cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &set);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) return 0;
  return platform::configure_blas_threads();
}

// Child: pinned as above, measures the read bandwidth with as many threads
// as the BLAS uses. Prints "BANDWIDTH <BLAS threads> <GB/s>".
int bandwidth_worker(int cores) {
  const int threads = pin_to_cores(cores);
  if (threads == 0) return 3;
  std::printf("BANDWIDTH %d %.3f\n", threads, read_bandwidth_gbs(threads));
  return 0;
}

// Child: pinned as above, loads the model as the processor does, warms it
// up and times run_step frame by frame. Prints
// "RESULT <median ms> <p90 ms> <frames>".
int worker(const std::string& model_dir, int cores) {
  if (pin_to_cores(cores) == 0) return 3;

  // The processor's CPU stream must be the first of the process.
  static TamborilProcessor processor;
  mx::set_default_stream(processor.cpu_stream_);
  const std::string fn_path = quillon::paths::find_mlxfn_in_dir(model_dir);
  Metadata meta;
  auto loaded = load_state_arrays(state_path_for(fn_path), &meta);
  if (!processor.read_signature(meta)) return 4;
  processor.fill_initial_states(loaded);
  auto imported = std::make_shared<mx::ImportedFunction>(mx::import_function(fn_path));
  const ModelFn compiled = mx::compile([imported](const std::vector<mx::array>& in) { return (*imported)(in); });
  std::vector<mx::array> state = processor.initial_state_b1_;
  const std::vector<int> style = {325, 98, 979, 657, 802, 453, 475, 622, 729, 934, 567, 782};
  std::vector<int> audio(kSilenceCodecTokens.begin(), kSilenceCodecTokens.begin() + 8);
  const StepParams params = processor.current_step_params(false, false);

  auto frame = [&] {
    const mx::array cond = make_cond_input(style, audio, processor.num_tonalis_, processor.cond_token_size_, -1);
    const auto neg = make_neg_inputs(style, audio, processor.signature_num_negative_inputs_, processor.num_tonalis_,
                                     processor.cond_token_size_, -1);
    StepResult r = run_step(compiled, cond, params, neg, std::move(state));  // as the inference loop hands it over
    std::vector<mx::array> all{r.audio, r.tokens};
    all.insert(all.end(), r.new_state.begin(), r.new_state.end());
    mx::eval(all);
    state = std::move(r.new_state);
  };
  for (int i = 0; i < 5; ++i) frame();  // compile and warm the caches

  std::vector<double> ms;
  const auto start = std::chrono::steady_clock::now();
  while (static_cast<int>(ms.size()) < kMaxFrames &&
         (static_cast<int>(ms.size()) < kMinFrames ||
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < kMeasureSeconds)) {
    const auto t0 = std::chrono::steady_clock::now();
    frame();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("RESULT %.3f %.3f %zu\n", quantile(ms, 0.5), quantile(ms, 0.9), ms.size());
  return 0;
}

std::vector<Size> parse_sizes(const std::string& text) {
  std::vector<Size> sizes;
  size_t start = 0;
  while (start < text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    Size s{0, 0};
    if (std::sscanf(text.substr(start, comma - start).c_str(), "%dx%d", &s.width, &s.depth) == 2 && s.width > 0 &&
        s.depth > 0) {
      sizes.push_back(s);
    }
    start = comma + 1;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--worker") == 0) return worker(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--bandwidth") == 0) return bandwidth_worker(std::atoi(argv[2]));

  std::vector<Size> sizes = kDefaultSizes;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--sizes") == 0) sizes = parse_sizes(argv[i + 1]);
  }  // other arguments (the benchmark library's flags of make bench) do not apply here
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  const int all = CPU_COUNT(&allowed);
  std::vector<int> core_counts = {1};
  if (all >= 2) core_counts.push_back(2);
  if (all > 2) core_counts.push_back(all);

  char templ[] = "/tmp/bench_cpu_scaling_XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::string dir = templ;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const double budget = kFrameMs * kModelShare;

  std::printf("matrix products: %s (%s)\n", platform::blas_version().c_str(), platform::blas_kernel_file().c_str());
  // The floor of each column: the weights streamed once at the bandwidth of
  // as many threads as the BLAS uses there.
  std::map<int, double> bandwidth;  // cores -> GB/s
  for (int c : core_counts) {
    std::string out;
    int threads = 0;
    double gbs = 0;
    const size_t at = spawn_and_wait({self, "--bandwidth", std::to_string(c)}, &out) == 0 ? out.find("BANDWIDTH ")
                                                                                          : std::string::npos;
    if (at == std::string::npos || std::sscanf(out.c_str() + at, "BANDWIDTH %d %lf", &threads, &gbs) != 2) {
      std::fprintf(stderr, "the bandwidth measurement failed on %d cores\n", c);
      return 1;
    }
    bandwidth[c] = gbs;
    std::printf("%d %s: %d BLAS %s, memory read bandwidth %.1f GB/s with as many threads\n", c,
                c == 1 ? "core" : "cores", threads, threads == 1 ? "thread" : "threads", gbs);
  }
  std::printf(
      "run_step per frame of the decoder stand-in, median / 90th percentile in ms, then [the time to stream its "
      "weights once from memory, and the median's multiple of it]; the model's share of the 40 ms frame: %.0f ms "
      "at the 90th percentile\n",
      budget);
  std::printf("%-12s %-13s", "parameters", "width x depth");
  for (int c : core_counts) std::printf(" | %-30s", (std::to_string(c) + (c == 1 ? " core" : " cores")).c_str());
  std::printf("\n");
  std::fflush(stdout);

  std::map<int, long long> largest;  // cores -> parameters of the largest size within the share
  int failures = 0;
  for (const Size& s : sizes) {
    const std::string model = dir + "/decoder_" + std::to_string(s.width) + "x" + std::to_string(s.depth);
    std::string tool_output;
    if (spawn_and_wait(
            {TAMBORIL_MAKE_FIXTURES, dir, "--decoder", std::to_string(s.width) + "," + std::to_string(s.depth)},
            &tool_output) != 0) {
      std::fprintf(stderr, "make_fixtures failed for %dx%d\n", s.width, s.depth);
      ++failures;
      continue;
    }
    const long long parameters = reported_parameters(tool_output);
    if (parameters <= 0) {
      std::fprintf(stderr, "make_fixtures gave no parameter count for %dx%d\n", s.width, s.depth);
      ++failures;
      continue;
    }
    std::printf("%-12s %-13s", millions(parameters).c_str(),
                (std::to_string(s.width) + " x " + std::to_string(s.depth)).c_str());
    std::fflush(stdout);
    for (int c : core_counts) {
      std::string out;
      double median = 0, p90 = 0;
      int frames = 0;
      const int rc = spawn_and_wait({self, "--worker", model, std::to_string(c)}, &out);
      const size_t at = out.find("RESULT ");
      if (rc != 0 || at == std::string::npos ||
          std::sscanf(out.c_str() + at, "RESULT %lf %lf %d", &median, &p90, &frames) != 3) {
        std::printf(" | %-30s", "failed");
        ++failures;
        continue;
      }
      const double floor_ms = static_cast<double>(parameters) * sizeof(float) / (bandwidth[c] * 1e9) * 1e3;
      char cell[64];
      std::snprintf(cell, sizeof cell, "%.1f / %.1f [%.1f, %.1fx]", median, p90, floor_ms, median / floor_ms);
      std::printf(" | %-30s", cell);
      std::fflush(stdout);
      if (p90 <= budget) largest[c] = std::max(largest[c], parameters);
    }
    std::printf("\n");
    std::error_code ec;
    std::filesystem::remove_all(model, ec);  // the larger models take over a gigabyte each
  }
  for (int c : core_counts) {
    std::printf("largest size within %.0f ms per frame on %d %s: %s\n", budget, c, c == 1 ? "core" : "cores",
                largest.count(c) ? millions(largest[c]).c_str() : "none of those measured");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return failures == 0 ? 0 : 1;
}
