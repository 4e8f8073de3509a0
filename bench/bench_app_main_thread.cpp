// The application's own cost while it plays: the real executable with the
// page open (on the X server and sound server of scripts/with-services),
// playing the stand-in demo model. Reports, per second of play, the CPU time
// of the main thread, of the whole process outside the inference thread
// ("tamboril-infer"), of the inference thread and of the page's web process;
// and the state pushes per second that reach the page while nothing is done
// (the frames aside), with the automatic style-variant step on (the default:
// it changes parameter 61 once a second by design) and off, and while
// stopped. While playing it also reports the "frame" events a second that
// reach the page, which its meters and waveforms run on: 25 a second, fewer
// only when the main thread falls behind (it then keeps the newest frame
// only); the target is at least 20. The page is driven through TAMBORIL_TEST_DRIVER, without the
// page's test mode (its logging would cost the main thread).
//
// Usage: bench_app_main_thread [play seconds per phase = 30] [stopped seconds = 10]
// ("--..." options, which make bench passes to every benchmark, are ignored).
// Without an X server and a sound server it runs itself under
// scripts/with-services.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_process.h"

namespace {

using namespace tamboril::app::testing;

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kInferenceThread[] = "tamboril-infer";

// --- CPU time per thread, from /proc ---

struct ThreadTime {
  std::string name;
  double seconds = 0;  // user + system
};
using ThreadTimes = std::map<pid_t, ThreadTime>;

// utime and stime of one /proc/.../stat line, in seconds.
std::optional<ThreadTime> statTime(const std::string& stat) {
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // After the name: state(3) ppid(4) ... utime(14) stime(15); fields[0] is field 3.
  if (fields.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return ThreadTime{stat.substr(open + 1, close - open - 1), (std::stod(fields[11]) + std::stod(fields[12])) / ticks};
}

ThreadTimes threadTimes(pid_t pid) {
  ThreadTimes times;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (tid <= 0) continue;
      if (auto t = statTime(readText(folder + "/" + entry->d_name + "/stat"))) times[tid] = *t;
    }
    ::closedir(dir);
  }
  return times;
}

double processTime(pid_t pid) {
  double total = 0;
  for (const auto& [tid, t] : threadTimes(pid)) total += t.seconds;
  return total;
}

// --- The application ---

class App {
 public:
  App(const std::string& home, const std::string& app_path)
      : home_(home),
        fifo_path_(prepareHome(home)),
        process_({app_path, "--releases_url=file://" + home + "/releases.json"},
                 environmentWith({{"HOME", home},
                                  {"XDG_CONFIG_HOME", home + "/config"},
                                  {"VERDEL_HOME", home + "/verdel"},
                                  {"TAMBORIL_TEST_DRIVER", fifo_path_},
                                  {"TAMBORIL_PAGE_TEST", std::nullopt},
                                  {"TAMBORIL_BUNDLE_DIR", std::nullopt},
                                  {"TAMBORIL_DEV_SERVER_PORT", std::nullopt}}),
                 home + "/app.out", home + "/app.err") {
    if (process_.started() && waitForLine("Tamboril test driver: reading", std::chrono::seconds(60))) {
      pollUntil([&] { return (fifo_ = ::open(fifo_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                std::chrono::seconds(30));
    }
  }
  ~App() {
    if (fifo_ >= 0) ::close(fifo_);
    // A clean shutdown first; the process is killed if it does not end.
    process_.signal(SIGTERM);
    process_.waitExit(std::chrono::seconds(30));
  }
  bool ok() const { return process_.started() && fifo_ >= 0; }
  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  std::string log() const { return readText(home_ + "/app.err"); }
  // The last line of the log that starts with `head`, once there is one.
  std::optional<std::string> lineStarting(const std::string& head) const {
    std::optional<std::string> last;
    for (std::string& line : logLines(log()))
      if (line.rfind(head, 0) == 0) last = std::move(line);
    return last;
  }
  bool waitForLine(const std::string& head, std::chrono::seconds bound) {
    return pollUntil([&] { return lineStarting(head).has_value() || !running(); }, bound) &&
           lineStarting(head).has_value();
  }
  void send(std::string script) {
    for (char& c : script)
      if (c == '\n') c = ' ';
    script += "\n";
    size_t written = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (written < script.size() && Clock::now() < deadline) {
      const ssize_t n = ::write(fifo_, script.data() + written, script.size() - written);
      if (n > 0)
        written += static_cast<size_t>(n);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Runs `expression` in the page and waits for the JSON it logs under `tag`.
  std::optional<json> ask(const std::string& tag, const std::string& expression) {
    const std::string head = "Tamboril UI: bench " + tag + " " + std::to_string(++asked_) + " ";
    send("console.log(" + json(head.substr(13)).dump() + " + JSON.stringify(" + expression + "));");
    if (!waitForLine(head, std::chrono::seconds(60))) return std::nullopt;
    json v = json::parse(lineStarting(head)->substr(head.size()), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  }

 private:
  // The page driver's pipe and an empty release list, made before the
  // application starts; returns the pipe's path.
  static std::string prepareHome(const std::string& home) {
    const std::string fifo = home + "/driver.fifo";
    ::mkfifo(fifo.c_str(), 0600);
    std::ofstream(home + "/releases.json") << R"({"releases": []})";
    return fifo;
  }

  std::string home_;
  std::string fifo_path_;
  ChildProcess process_;
  int fifo_ = -1;
  int asked_ = 0;
};

// Counters the page keeps: every push (by kind) and every event, and for the
// slow state (the push that carries "silenceCountdownStarted") which keys
// changed from the previous one.
constexpr char kPageCounters[] = R"JS(
window.__bench = (() => {
  let c = null;
  let t0 = 0;
  const last = {};
  const reset = () => { c = {pushes: 0, slow: 0, inputLevels: 0, other: 0, otherKeys: {}, changed: {}, events: {}}; t0 = performance.now(); };
  reset();
  const update = window.updateState;
  window.updateState = (u) => {
    if (u && typeof u === 'object') {
      c.pushes += 1;
      const keys = Object.keys(u);
      if ('silenceCountdownStarted' in u) {
        c.slow += 1;
        for (const k of keys) {
          const text = JSON.stringify(u[k]);
          if (last[k] !== text) { c.changed[k] = (c.changed[k] || 0) + 1; last[k] = text; }
        }
      } else if (keys.length === 1 && keys[0] === 'inputLevels') {
        c.inputLevels += 1;
      } else {
        c.other += 1;
        for (const k of keys) c.otherKeys[k] = (c.otherKeys[k] || 0) + 1;
      }
    }
    update(u);
  };
  const event = window.handleNativeEvent;
  window.handleNativeEvent = (e) => {
    if (e && typeof e === 'object') c.events[e.name] = (c.events[e.name] || 0) + 1;
    event(e);
  };
  const report = () => Object.assign({seconds: (performance.now() - t0) / 1000}, c);
  let ready = false;
  Tamboril.bridge.subscribe(['isLoading', 'capabilities'], (s) => {
    if (!ready && s.isLoading === false && s.capabilities && s.capabilities.hasCfg === true) {
      ready = true;
      console.log('bench model ready');
    }
  });
  const control = (sel) => { const el = document.querySelector(sel); if (!el) throw new Error('no ' + sel); return el; };
  const set = (sel, v) => { const el = control(sel); el.value = String(v); el.dispatchEvent(new Event('input', {bubbles: true})); el.dispatchEvent(new Event('change', {bubbles: true})); };
  return {reset, report, set, click: (sel) => control(sel).click()};
})();
)JS";

// Frames a second the page must receive while playing.
constexpr double kFramesPerSecondTarget = 20.0;

struct Phase {
  std::string label;
  bool playing = false;
  double wall = 0;
  double main_thread = 0, outside_inference = 0, inference = 0, web_process = 0;
  std::map<std::string, double> others;  // the other threads by name
  json page;
};

Phase measure(App& app, const std::string& label, bool playing, int seconds) {
  Phase phase;
  phase.label = label;
  phase.playing = playing;
  app.ask("reset", "(window.__bench.reset(), 0)");
  const std::vector<pid_t> web = childProcesses(app.pid(), "WebKitWebProces");
  const ThreadTimes before = threadTimes(app.pid());
  double web_before = 0;
  for (pid_t p : web) web_before += processTime(p);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the measured span
  const ThreadTimes after = threadTimes(app.pid());
  phase.wall = std::chrono::duration<double>(Clock::now() - start).count();
  double web_after = 0;
  for (pid_t p : web) web_after += processTime(p);
  phase.web_process = web_after - web_before;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    const double used = t.seconds - (was == before.end() ? 0.0 : was->second.seconds);
    if (tid == app.pid()) phase.main_thread = used;
    if (t.name == kInferenceThread) {
      phase.inference += used;
    } else {
      phase.outside_inference += used;
      if (tid != app.pid()) phase.others[t.name] += used;
    }
  }
  phase.page = app.ask("report", "window.__bench.report()").value_or(json::object());
  return phase;
}

std::string fixed(double v, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

void print(const Phase& p) {
  const double s = p.wall;
  const double page_s = p.page.value("seconds", s);
  auto per_s = [&](const char* key) { return p.page.value(key, 0) / page_s; };
  std::printf("-- %s (%.1f s)\n", p.label.c_str(), s);
  std::printf(
      "   CPU per second: main thread %.1f ms | process outside the inference thread %.1f ms | "
      "inference thread %.1f ms | web process %.1f ms\n",
      1000 * p.main_thread / s, 1000 * p.outside_inference / s, 1000 * p.inference / s, 1000 * p.web_process / s);
  std::vector<std::pair<double, std::string>> busiest;
  for (const auto& [name, used] : p.others) busiest.emplace_back(used, name);
  std::sort(busiest.rbegin(), busiest.rend());
  std::string others;
  for (size_t i = 0; i < busiest.size() && i < 4; ++i)
    others += " " + busiest[i].second + " " + fixed(1000 * busiest[i].first / s, 1) + " ms;";
  std::printf("   other threads of the process, busiest first (by name):%s\n", others.c_str());
  std::printf("   state pushes per second: %.2f (slow state %.2f, inputLevels alone %.2f, other %.2f)\n",
              per_s("pushes"), per_s("slow"), per_s("inputLevels"), per_s("other"));
  const json changed_counts = p.page.value("changed", json::object());
  const json event_counts = p.page.value("events", json::object());
  std::string changed;
  for (const auto& [key, n] : changed_counts.items()) changed += " " + key + " " + fixed(n.get<double>() / page_s, 2);
  std::printf("   slow-state keys changed per second:%s\n", changed.empty() ? " none" : changed.c_str());
  std::string events;
  for (const auto& [name, n] : event_counts.items()) events += " " + name + " " + fixed(n.get<double>() / page_s, 2);
  std::printf("   events per second:%s\n", events.empty() ? " none" : events.c_str());
  if (p.playing) {
    const double frames = event_counts.value("frame", 0.0) / page_s;
    std::printf("   frames a second at the page: %.2f; target >= %.0f: %s\n", frames, kFramesPerSecondTarget,
                frames >= kFramesPerSecondTarget ? "met" : "MISSED");
  }
  if (!p.page.value("otherKeys", json::object()).empty())
    std::printf("   other pushes carried: %s\n", p.page["otherKeys"].dump().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--", 2) != 0) numbers.push_back(std::atoi(argv[i]));
  const int play_seconds = numbers.size() > 0 ? numbers[0] : 30;
  const int stopped_seconds = numbers.size() > 1 ? numbers[1] : 10;
  if (play_seconds < 1 || stopped_seconds < 1) {
    std::fprintf(stderr, "usage: %s [play seconds per phase] [stopped seconds]\n", argv[0]);
    return 2;
  }
  // An X server and a sound server of its own: without them (make bench),
  // the program runs itself again under scripts/with-services.
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
    if (std::getenv("TAMBORIL_BENCH_SERVICES")) {
      std::fprintf(stderr, "bench_app_main_thread: scripts/with-services gave no X server or sound server\n");
      return 1;
    }
    ::setenv("TAMBORIL_BENCH_SERVICES", "1", 1);
    ::unsetenv("DISPLAY");  // a private X server, never the desktop's
    std::string services = std::string(TAMBORIL_SOURCE_DIR_PATH) + "/scripts/with-services";
    std::vector<char*> again = {services.data()};
    for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
    again.push_back(nullptr);
    ::execv(services.c_str(), again.data());
    std::perror("bench_app_main_thread: scripts/with-services");
    return 1;
  }

  std::string home_template = (fs::temp_directory_path() / "tamboril-bench-XXXXXX").string();
  if (!::mkdtemp(home_template.data())) return 1;
  const std::string home = home_template;
  const std::string make_demo = "HOME=" + home + " VERDEL_HOME=" + home + "/verdel " + TAMBORIL_MAKE_FIXTURES +
                                " --demo >" + home + "/make_fixtures.log 2>&1";
  int status = std::system(make_demo.c_str());
  bool ok = status == 0;
  if (!ok) std::fprintf(stderr, "make_fixtures --demo failed:\n%s", readText(home + "/make_fixtures.log").c_str());

  if (ok) {
    App app(home, TAMBORIL_APP_PATH);
    ok = app.ok() && app.waitForLine("Tamboril: WKWebView loaded", std::chrono::seconds(120));
    if (ok) {
      app.send(kPageCounters);
      ok = app.waitForLine("Tamboril UI: bench model ready", std::chrono::seconds(120));
    }
    if (ok) {
      // No silence at the start, then play until the frames flow.
      app.send("window.__bench.set('#param-66', 0); window.__bench.click('#play');");
      ok = pollUntil(
          [&] {
            const auto r = app.ask("frames", "window.__bench.report().events");
            return !app.running() || (r && r->value("frame", 0) >= 50);
          },
          std::chrono::seconds(60));
      ok = ok && app.running();
    }
    if (ok) {
      std::printf("bench_app_main_thread: the stand-in demo model playing with the page open\n");
      print(measure(app, "playing, automatic fine-variant step on (the default)", true, play_seconds));
      app.send("window.__bench.click('#param-71');");
      print(measure(app, "playing, automatic fine-variant step off", true, play_seconds));
      app.send("window.__bench.click('#play');");
      print(measure(app, "stopped", false, stopped_seconds));
    } else {
      std::fprintf(stderr, "bench_app_main_thread: the application did not come to play; its log:\n%s\n",
                   app.log().c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return ok ? 0 : 1;
}
