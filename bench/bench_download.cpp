// Download throughput: our URL loader against `curl -o`, in the same run,
// each fetching a 200 MB file from the local stand-in hub server into a
// file, in alternating pairs. Prints the median of the per-pair throughput
// ratios (ours / curl); the target is >= 0.9.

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
#include "paired_runs.h"

// One lazily built fixture writes the payload, starts a Python server over it and learns the port
// from a file that server writes. The benchmark then has both sides fetch the same URL, each
// checking the size of its result and deleting it afterwards. Failures collect in two flags that
// are examined after the loop, where they replace the report. An empty url means the server gave
// no port in time.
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

  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "tamboril-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir + "/fixture/models/zentra3_big");
    {
      std::ofstream out(dir + "/fixture/models/zentra3_big/big.bin", std::ios::binary);
      std::vector<char> block(1 << 20);
      // A xorshift generator with a fixed seed gives the same bytes each run; the seed must not be
      // zero, or x would stay zero.
      uint32_t x = 2463534242u;
      for (auto& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      // 190 full blocks of 1,048,576 bytes make 199,229,440, so the 191st write is cut to 770,560.
      for (size_t written = 0; written < kFileBytes; written += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - written)));
      }
    }
    const char* src = std::getenv("TAMBORIL_SOURCE_DIR");
    std::string script = std::string(src ? src : TAMBORIL_BENCH_SOURCE_DIR) + "/tools/hub_server/hub_server.py";
    std::string port_file = dir + "/port";
    std::vector<std::string> args = {"python3", script, "--root", dir + "/fixture", "--port-file", port_file};
    // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // list must end in null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&server, "python3", &actions, nullptr, argv.data(), environ) != 0) server = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Waits up to about 10 s (400 x 25 ms); a missing or empty port file fails the read and is
    // tried again.
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(port_file);
      int port = 0;
      if (in >> port && port > 0) {
        url = "http://127.0.0.1:" + std::to_string(port) +
              "/arbanel/quillon-3/resolve/zentra3-3.0.0/models/zentra3_big/big.bin";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Setup() {
    // kill with -1 would signal every process we may signal, so a failed spawn must not get here.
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

// One download through our client into a file; false on any failure.
bool our_download(Setup& s, HttpClient& client) {
  const std::string dest_dir = s.dir + "/ours";
  std::mutex m;
  std::condition_variable cv;
  bool done = false, ok = false;
  HttpRequest request;
  request.url = s.url;
  request.download_dir = dest_dir;
  request.name_hint = "big.bin";
  client.get(request, [&](HttpResponse r) {
    bool good = !r.error && r.status == 200 && !r.temp_path.empty() &&
                std::rename(r.temp_path.c_str(), (dest_dir + "/big.bin").c_str()) == 0;
    std::lock_guard<std::mutex> lock(m);
    ok = good;
    done = true;
    // Notifying under the lock keeps the waiter from returning and destroying m and cv while the
    // callback still uses them.
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
  std::error_code ec;
  // On error file_size returns the largest value, which never equals kFileBytes.
  ok = ok && fs::file_size(dest_dir + "/big.bin", ec) == kFileBytes;
  fs::remove(dest_dir + "/big.bin", ec);
  return ok;
}

// One download by the curl command into a file.
bool curl_download(Setup& s) {
  const std::string out = s.dir + "/curl.bin";
  std::vector<std::string> args = {"curl", "-s", "-o", out, s.url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Stays nonzero if the spawn fails, so that counts as a failed download.
  int status = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  std::error_code ec;
  const bool ok = status == 0 && fs::file_size(out, ec) == kFileBytes;
  fs::remove(out, ec);
  return ok;
}

void BM_OurClientVsCurl(benchmark::State& state) {
  Setup& s = setup();
  if (s.url.empty()) {
    state.SkipWithError("stand-in server did not start");
    return;
  }
  HttpClient client;
  bool ours_ok = our_download(s, client), curl_ok = curl_download(s);  // warm the page cache
  tamboril::bench::PairedRuns pairs;
  for (auto _ : state) {
    // The download stands left of && so that it still runs, and is timed, after an earlier
    // failure.
    pairs.run([&] { ours_ok = our_download(s, client) && ours_ok; }, [&] { curl_ok = curl_download(s) && curl_ok; });
  }
  if (!ours_ok || !curl_ok) {
    state.SkipWithError(ours_ok ? "curl failed" : "download failed");
    return;
  }
  // Times of 110 ms and 100 ms give 1.1, shown inverted as 0.909, which meets 0.9.
  const auto summary = pairs.report(state, {"download 200 MB, our client throughput / curl -o", "ours", "curl", 0.9,
                                            /*as_throughput=*/true});
  // Bytes per microsecond equal MB/s: 200,000,000 / 400,000 us = 500.
  state.counters["ours_MB_per_s"] = kFileBytes / summary.a_median_us;
  state.counters["curl_MB_per_s"] = kFileBytes / summary.b_median_us;
}
// Nine iterations are nine pairs, so the median is the fifth sorted ratio, without interpolation.
BENCHMARK(BM_OurClientVsCurl)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
