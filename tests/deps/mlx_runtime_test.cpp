// The array framework as the processor uses it: functions exported in one
// process and imported in another, safetensors with string metadata, and the
// processor's own CPU stream shared between a loading thread and a running
// thread.
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--export-affine") == 0) return export_in_child(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
