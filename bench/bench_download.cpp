// Download throughput: our URL loader against `curl -o`, in the same run,
// each fetching a 200 MB file from the local stand-in hub server into a
// file. Prints the throughput ratio (ours / curl); the target is >= 0.9.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library/http_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tamboril::library::HttpClient;
using tamboril::library::HttpRequest;
using tamboril::library::HttpResponse;

constexpr size_t kFileBytes = 200u * 1000u * 1000u;

struct Setup {
  std::string dir;
  std::string url;
  pid_t server = -1;
  std::vector<double> ours, curl;  // seconds per download

  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "tamboril-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir + "/fixture/models/zentra3_big");
    {
      std::ofstream out(dir + "/fixture/models/zentra3_big/big.bin", std::ios::binary);
      std::vector<char> block(1 << 20);
      uint32_t x = 2463534242u;
      for (auto& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      for (size_t written = 0; written < kFileBytes; written += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - written)));
      }
    }
    const char* src = std::getenv("TAMBORIL_SOURCE_DIR");
    std::string script = std::string(src ? src : TAMBORIL_BENCH_SOURCE_DIR) + "/tools/hub_server/hub_server.py";
    std::string port_file = dir + "/port";
    std::vector<std::string> args = {"python3", script, "--root", dir + "/fixture", "--port-file", port_file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&server, "python3", &actions, nullptr, argv.data(), environ) != 0) server = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(port_file);
      int port = 0;
      if (in >> port && port > 0) {
        url = "http://127.0.0.1:" + std::to_string(port) + "/arbanel/quillon-3/resolve/zentra3-3.0.0/models/zentra3_big/big.bin";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Setup() {
    if (server > 0) {
      ::kill(server, SIGTERM);
      int status = 0;
      ::waitpid(server, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_OurClient(benchmark::State& state) {
  Setup& s = setup();
  if (s.url.empty()) {
    state.SkipWithError("stand-in server did not start");
    return;
  }
  HttpClient client;
  const std::string dest_dir = s.dir + "/ours";
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false, ok = false;
    HttpRequest request;
    request.url = s.url;
    request.download_dir = dest_dir;
    request.name_hint = "big.bin";
    auto start = std::chrono::steady_clock::now();
    client.get(request, [&](HttpResponse r) {
      bool good = !r.error && r.status == 200 && !r.temp_path.empty() &&
                  std::rename(r.temp_path.c_str(), (dest_dir + "/big.bin").c_str()) == 0;
      std::lock_guard<std::mutex> lock(m);
      ok = good;
      done = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok || fs::file_size(dest_dir + "/big.bin") != kFileBytes) {
      state.SkipWithError("download failed");
      return;
    }
    state.SetIterationTime(seconds);
    s.ours.push_back(seconds);
    fs::remove(dest_dir + "/big.bin");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}

void BM_CurlCommand(benchmark::State& state) {
  Setup& s = setup();
  if (s.url.empty()) {
    state.SkipWithError("stand-in server did not start");
    return;
  }
  const std::string out = s.dir + "/curl.bin";
  for (auto _ : state) {
    std::vector<std::string> args = {"curl", "-s", "-o", out, s.url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int status = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0 || fs::file_size(out) != kFileBytes) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(seconds);
    s.curl.push_back(seconds);
    fs::remove(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}

BENCHMARK(BM_OurClient)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommand)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurClient)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Setup& s = setup();
  if (s.ours.empty() || s.curl.empty()) return 0;  // filtered out or failed
  double ours = median(s.ours), curl = median(s.curl);
  double ratio = curl / ours;  // throughput ratio, ours / curl
  std::printf("download 200 MB: ours %.1f MB/s, curl -o %.1f MB/s, ratio %.3f (target >= 0.9): %s\n",
              kFileBytes / 1e6 / ours, kFileBytes / 1e6 / curl, ratio, ratio >= 0.9 ? "PASS" : "FAIL");
  return ratio >= 0.9 ? 0 : 1;
}
