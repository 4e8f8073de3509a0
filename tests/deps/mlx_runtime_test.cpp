// The array framework as the processor uses it: functions exported in one
// process and imported in another, safetensors with string metadata, and the
// processor's own CPU stream shared between a loading thread and a running
// thread.
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/blas.h"
#include "processor/tamboril_processor.h"
#include "support/temp_dir.h"

namespace mx = mlx::core;

namespace {

std::vector<mx::array> affine(const std::vector<mx::array>& in) {
  return {mx::add(mx::multiply(in[0], mx::array(2.0f)), in[1]), mx::sum(in[0])};
}

// Child mode: export the function and exit, touching nothing else.
int export_in_child(const std::string& path) {
  mx::set_default_device(mx::Device::cpu);
  auto x = mx::array({1.0f, 2.0f, 3.0f});
  auto y = mx::array({0.5f, 0.5f, 0.5f});
  mx::export_function(path, affine, {x, y});
  return 0;
}

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

int run_child_export(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string exe = self_exe();
    execl(exe.c_str(), exe.c_str(), "--export-affine", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<float> to_vector(mx::array a) {
  a = mx::astype(a, mx::float32);
  mx::eval(a);
  return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

TEST(MlxRuntime, ProcessorStreamIsTheFirstCpuStreamAndNoGpuStreamIsMade) {
  tamboril::TamborilProcessor processor;
  std::optional<mx::Stream> first_cpu;
  for (const auto& s : mx::get_streams()) {
    if (s.device == mx::Device::cpu) {
      first_cpu = s;
      break;
    }
  }
  ASSERT_TRUE(first_cpu.has_value());
  EXPECT_EQ(*first_cpu, processor.cpu_stream_);
  if (!mx::is_available(mx::Device::gpu)) {
    EXPECT_FALSE(processor.gpu_stream_.has_value());
    EXPECT_ANY_THROW(mx::new_stream(mx::Device::gpu));
  }
}

TEST(MlxRuntime, ExportedInOneProcessImportedAndRunAcrossThreadsInAnother) {
  // As in production: the processor exists first, a loading thread imports
  // on the processor's stream, and another thread runs the function.
  tamboril::TamborilProcessor processor;
  tamboril::testing::TempDir dir;
  const std::string path = dir.file("affine.mlxfn");
  ASSERT_EQ(run_child_export(path), 0);

  std::optional<mx::ImportedFunction> imported;
  std::thread loader([&] {
    mx::set_default_stream(processor.cpu_stream_);
    imported.emplace(mx::import_function(path));
  });
  loader.join();
  ASSERT_TRUE(imported.has_value());

  std::vector<float> out0, out1;
  std::string error;
  std::thread runner([&] {
    try {
      mx::set_default_stream(processor.cpu_stream_);
      auto outs = (*imported)({mx::array({1.0f, -1.0f, 4.0f}), mx::array({0.0f, 1.0f, 2.0f})});
      mx::eval(outs);
      out0 = to_vector(outs[0]);
      out1 = to_vector(outs[1]);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  runner.join();
  ASSERT_EQ(error, "");
  EXPECT_EQ(out0, (std::vector<float>{2.0f, -1.0f, 10.0f}));
  EXPECT_EQ(out1, (std::vector<float>{4.0f}));

  // A call whose shapes match no exported trace is refused.
  EXPECT_ANY_THROW({
    mx::set_default_stream(processor.cpu_stream_);
    auto outs = (*imported)({mx::array({1.0f, 2.0f}), mx::array({1.0f, 2.0f})});
    mx::eval(outs);
  });
}

TEST(MlxRuntime, SafetensorsKeepArraysAndStringMetadata) {
  tamboril::TamborilProcessor processor;
  mx::set_default_stream(processor.cpu_stream_);
  tamboril::testing::TempDir dir;
  const std::string path = dir.file("model_state.safetensors");
  std::unordered_map<std::string, mx::array> arrays = {
      {"state_0", mx::reshape(mx::arange(6, mx::float32), {2, 3})},
      {"state_1", mx::array({7, 8}, mx::int32)},
  };
  std::unordered_map<std::string, std::string> metadata = {{"signature_cond_size", "21"},
                                                           {"signature_logit_guidance", "true"}};
  mx::save_safetensors(path, arrays, metadata);
  auto [loaded, meta] = mx::load_safetensors(path);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(meta.at("signature_cond_size"), "21");
  EXPECT_EQ(meta.at("signature_logit_guidance"), "true");
  auto s0 = loaded.at("state_0");
  EXPECT_EQ(s0.shape(), (mx::Shape{2, 3}));
  EXPECT_EQ(s0.dtype(), mx::float32);
  EXPECT_EQ(to_vector(s0), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(loaded.at("state_1").dtype(), mx::int32);
}

// Runs `argv` with `extra` added to the environment; returns its standard
// output and error together.
std::string output_of(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
  tamboril::testing::TempDir io;
  const std::string out_path = io / "out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> env_strings(extra);
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    });
    if (!replaced) env_strings.push_back(entry);
  }
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (auto& e : env_strings) env.push_back(e.data());
  args.push_back(nullptr);
  env.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream f(out_path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The file the dynamic linker bound libmlx.so's cblas_sgemm to, from its
// LD_DEBUG=bindings lines; empty when there is no such line.
std::string sgemm_binding_of_mlx(const std::string& bindings) {
  std::istringstream lines(bindings);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("libmlx.so") == std::string::npos || line.find("`cblas_sgemm'") == std::string::npos) continue;
    const size_t to = line.find(" to ");
    if (to == std::string::npos) continue;
    return line.substr(to + 4, line.find(" [", to) - to - 4);
  }
  return "";
}

// MLX's matrix products run on BLIS, not on the reference BLAS the MLX wheel
// bundles: the dynamic linker binds libmlx.so's cblas_sgemm to our parallel
// driver, whose blocks run on BLIS, in this test, in the application and in
// the developer tool. A product through them keeps its value.
TEST(MlxRuntime, MatrixProductsRunOnBlis) {
  EXPECT_NE(tamboril::platform::sgemm_entry_file().find("libtamboril_blas.so"), std::string::npos)
      << tamboril::platform::sgemm_entry_file();
  EXPECT_NE(tamboril::platform::blas_kernel_file().find("blis-pthread/libblis.so"), std::string::npos)
      << tamboril::platform::blas_kernel_file();
  EXPECT_EQ(tamboril::platform::blas_version().rfind("BLIS ", 0), 0u);

  const mx::array a = mx::reshape(mx::arange(0.0f, 12.0f, 1.0f), {3, 4});
  const mx::array b = mx::reshape(mx::arange(0.0f, 8.0f, 1.0f), {2, 4});
  EXPECT_EQ(to_vector(mx::matmul(a, mx::transpose(b))), (std::vector<float>{14, 38, 38, 126, 62, 214}));

  for (const std::string binary : {TAMBORIL_APP_PATH, TAMBORIL_HEADLESS_PATH}) {
    const std::string bindings = output_of({binary, "--help"}, {"LD_BIND_NOW=1", "LD_DEBUG=bindings"});
    EXPECT_NE(sgemm_binding_of_mlx(bindings).find("libtamboril_blas.so"), std::string::npos)
        << binary << " binds cblas_sgemm to " << sgemm_binding_of_mlx(bindings);
  }
}

// Child mode: the thread count in force, then one product through MLX large
// enough to be shared by the pool, checked against a loop in double, and
// the pool threads it left. Prints "threads=<n> product=<ok|wrong> pool=<n>".
int blas_threads_in_child() {
  const int m = 3, k = 512, n = 1536;  // a frame's rows against a weight matrix
  std::vector<float> a(static_cast<size_t>(m) * k), b(static_cast<size_t>(n) * k);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 7) - 3.0f;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 5) * 0.25f - 0.5f;
  const mx::array product = mx::matmul(mx::array(a.data(), {m, k}), mx::transpose(mx::array(b.data(), {n, k})));
  const std::vector<float> got = to_vector(product);
  bool right = got.size() == static_cast<size_t>(m) * n;
  for (int i = 0; right && i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      double sum = 0;
      for (int p = 0; p < k; ++p) sum += double{a[i * k + p]} * b[static_cast<size_t>(j) * k + p];
      if (std::abs(got[static_cast<size_t>(i) * n + j] - sum) > 1e-3) right = false;
    }
  }
  // Each pool thread names itself once it runs, which on a busy machine
  // may be a little after the product.
  const int threads = tamboril::platform::blas_threads();
  const auto named_pool_threads = [] {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("tamboril-gemm", 0) == 0) ++count;
    }
    return count;
  };
  int pool = named_pool_threads();
  for (int i = 0; i < 500 && pool < threads - 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pool = named_pool_threads();
  }
  std::printf("threads=%d product=%s pool=%d\n", threads, right ? "ok" : "wrong", pool);
  return 0;
}

// The variable as people may set it, through the library as it loads in a
// process of its own: a count above the cores this process may use is
// lowered to them, text that is no positive whole number is named and
// ignored, each with one line; the product is right whatever the count, and
// shared by the pool whenever the count is above one.
TEST(MlxRuntime, BlasThreadsFromTheVariable) {
  const std::string self = self_exe();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int cores = CPU_COUNT(&allowed);
  const int by_default = tamboril::platform::default_blas_threads(cores);
  const std::string lowered =
      "is more than the " + std::to_string(cores) + " cores this process may use; using " + std::to_string(cores) + ".";
  const std::string ignored =
      "is not a positive whole number; ignored: " + std::to_string(by_default) + " matrix-product threads.";
  struct Case {
    std::string value;  // empty counts as unset
    int threads;
    std::string line;  // the line on standard error, if any
  } cases[] = {
      {"100000", cores, "=100000 " + lowered},
      {"2147483647", cores, "=2147483647 " + lowered},
      {"99999999999999999999", cores, "=99999999999999999999 " + lowered},
      {"abc", by_default, "=abc " + ignored},
      {"-3", by_default, "=-3 " + ignored},
      {"0", by_default, "=0 " + ignored},
      {"2.5", by_default, "=2.5 " + ignored},
      {std::to_string(cores), cores, ""},
      {"1", 1, ""},
      {"3", std::min(3, cores), cores < 3 ? "=3 " + lowered : ""},
      {"", by_default, ""},
  };
  const std::string variable = tamboril::platform::kBlasThreadsVariable;
  for (const Case& c : cases) {
    SCOPED_TRACE("variable \"" + c.value + "\"");
    const std::string out = output_of({self, "--blas-threads"}, {variable + "=" + c.value});
    const std::string report = "threads=" + std::to_string(c.threads) +
                               " product=ok pool=" + std::to_string(c.threads > 1 ? c.threads - 1 : 0) + "\n";
    EXPECT_NE(out.find(report), std::string::npos) << out;
    const size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    if (c.line.empty()) {
      EXPECT_EQ(lines, 1u) << out;
    } else {
      EXPECT_EQ(lines, 2u) << out;
      EXPECT_NE(out.find("[tamboril] " + variable + c.line + "\n"), std::string::npos) << out;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--export-affine") == 0) return export_in_child(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--blas-threads") == 0) return blas_threads_in_child();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
