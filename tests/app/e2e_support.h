#pragma once
// The running application driven through its real page: each test has an X
// server of its own, a home folder with the stand-in demo model (as
// `make run` installs it), the page in test mode (every state key and event
// it receives lands in the application's log) and the test driver FIFO, whose
// lines of JavaScript use the page's controls as a person does. Audio goes
// through the PulseAudio daemon of scripts/with-services: the default null
// sink "tamboril_null", or a null sink of the test's own, recorded from its
// monitor with parec.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_process.h"
#include "private_display.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace tamboril::app::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// Generous bounds: the machine may be busy with other tests.
constexpr auto kStartBound = 120s;
constexpr auto kStepBound = 60s;

inline bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string shellOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A JavaScript string literal.
inline std::string jsString(const std::string& text) { return json(text).dump(); }

// The home folder layout that `make_fixtures --demo` writes (the stand-in
// model "zentra3_demo", its audio encoder and the style resources), made once
// per test program (removed at its exit) and copied into each test's home.
inline const std::string& demoHomeTemplate() {
  struct Made {
    tamboril::testing::TempDir dir;
    Made() {
      const std::string command = std::string("HOME=") + dir.path() + " VERDEL_HOME=" + (dir / "verdel") + " " +
                                  TAMBORIL_MAKE_FIXTURES + " --demo >" + (dir / "make_fixtures.log") + " 2>&1";
      if (std::system(command.c_str()) != 0) std::cerr << readText(dir / "make_fixtures.log");
    }
  };
  static Made made;
  return made.dir.path();
}

// A null sink of the test's own on the test sound server, so that tests
// playing side by side never hear each other. Unloaded at the end.
class PrivateSink {
 public:
  explicit PrivateSink(const std::string& tag) : name_("tamboril_e2e_" + std::to_string(::getpid()) + "_" + tag) {
    module_ = shellOutput("pactl load-module module-null-sink sink_name=" + name_ +
                          " rate=48000 channels=2 sink_properties=device.description=" + name_);
  }
  ~PrivateSink() {
    if (!module_.empty()) shellOutput("pactl unload-module " + module_);
  }
  PrivateSink(const PrivateSink&) = delete;
  PrivateSink& operator=(const PrivateSink&) = delete;

  bool loaded() const { return !module_.empty(); }
  const std::string& name() const { return name_; }
  std::string monitor() const { return name_ + ".monitor"; }

 private:
  std::string name_;
  std::string module_;
};

// A monitor recorded by parec into a file: 48 kHz stereo, 16-bit.
//
// It also dates what it records. A null sink plays on the system's
// monotonic clock: frame i plays at origin + i / rate. Each look at the
// file (a thread looks every 5 ms, and so does each question below) bounds
// the origin from above, since the frames the file holds had been played by
// then. The lowest bound among the looks from a moment on dates what was
// played after that moment, late by no more than the recording's smallest
// lag in that span (parec gets the monitor in 20 ms fragments), whatever
// its lag while the test looked elsewhere or the machine was busy; and
// early by no more than one block of the sink's (a null sink renders each
// block, as long as the latency its clients ask for, 10 to 20 ms here, when
// the block begins, and the monitor gets it then). Only the
// looks from that moment on count: a server that stalls renders the time
// it missed at once when it goes on, so frames that reached a recording in
// such a burst would date too early.
class MonitorRecording {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kRate = 48000;
  static constexpr size_t kFrameBytes = 4;

  MonitorRecording(const std::string& monitor, const std::string& folder)
      : path_(folder + "/" + monitor + ".raw"),
        parec_({"parec", "-d", monitor, "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20", "--raw"},
               environmentWith({}), path_, folder + "/parec.err"),
        looking_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  MonitorRecording(const MonitorRecording&) = delete;
  MonitorRecording& operator=(const MonitorRecording&) = delete;

  bool started() { return parec_.started() && parec_.running(); }
  // When the sink played `frame`, dated by the looks from `since` on (the
  // frame is one played after it); never, while none of them saw a frame.
  Clock::time_point playedAt(size_t frame, Clock::time_point since) const {
    const auto origin = originSince(since);
    return origin ? *origin + secondsOf(frame) : Clock::time_point::max();
  }
  // The frame the sink played at `when`, dated by the looks from then on (0
  // while none of them saw a frame).
  size_t frameAt(Clock::time_point when) const {
    const auto origin = originSince(when);
    if (!origin || when <= *origin) return 0;
    return static_cast<size_t>(std::chrono::duration<double>(when - *origin).count() * kRate);
  }
  // Frames recorded so far.
  size_t frames() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    return ec ? 0 : static_cast<size_t>(size) / kFrameBytes;
  }
  // The first frame at or after `from` whose left or right sample reaches
  // `level` (full scale 1).
  std::optional<size_t> firstAtLeast(double level, size_t from = 0) const {
    const std::string data = readText(path_);
    const size_t count = data.size() / kFrameBytes;
    for (size_t i = from; i < count; ++i)
      if (magnitude(data, i) >= threshold(level)) return i;
    return std::nullopt;
  }
  // The last frame in [from, to) whose left or right sample reaches `level`.
  std::optional<size_t> lastAtLeast(double level, size_t from, size_t to) const {
    const std::string data = readText(path_);
    for (size_t i = std::min(to, data.size() / kFrameBytes); i-- > from;)
      if (magnitude(data, i) >= threshold(level)) return i;
    return std::nullopt;
  }
  // The largest magnitude among frames [from, to), full scale 1.
  double peak(size_t from, size_t to) const {
    const std::string data = readText(path_);
    to = std::min(to, data.size() / kFrameBytes);
    int largest = 0;
    for (size_t i = from; i < to; ++i) largest = std::max(largest, magnitude(data, i));
    return largest / 32768.0;
  }

 private:
  struct Look {
    Clock::time_point when;
    size_t frames;
  };
  static Clock::duration secondsOf(size_t frames) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(frames) / kRate));
  }
  // One look at the file, kept when it found frames the last one had not.
  void look() const {
    const size_t n = frames();
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(looks_mutex_);
    if (n > 0 && (looks_.empty() || n > looks_.back().frames)) looks_.push_back({now, n});
  }
  // The lowest bound on the origin among the looks from `since` on.
  std::optional<Clock::time_point> originSince(Clock::time_point since) const {
    look();
    std::lock_guard<std::mutex> lock(looks_mutex_);
    std::optional<Clock::time_point> origin;
    for (auto l = looks_.rbegin(); l != looks_.rend() && l->when >= since; ++l) {
      const Clock::time_point bound = l->when - secondsOf(l->frames);
      if (!origin || bound < *origin) origin = bound;
    }
    return origin;
  }
  static int threshold(double level) { return static_cast<int>(level * 32768.0); }
  // The larger magnitude of frame i's two samples.
  static int magnitude(const std::string& data, size_t i) {
    int16_t v[2];
    std::memcpy(v, data.data() + i * kFrameBytes, sizeof v);
    return std::max(std::abs(static_cast<int>(v[0])), std::abs(static_cast<int>(v[1])));
  }

  std::string path_;
  ChildProcess parec_;
  mutable std::mutex looks_mutex_;
  mutable std::vector<Look> looks_;  // in time order
  std::jthread looking_;             // last: it uses the members above
};

// Helpers the test defines in the page once it has loaded. A step reports
// "e2e done <id>" or "e2e fail <id> <why>"; a value "e2e value <id> <json>".
// Clicks and values act like a person's: only on a control that is shown,
// enabled and not covered, after scrolling it into view. collectFrames(id, n)
// takes the next n "frame" events and reports "e2e frames <id> <json>" (how
// many were whole, how many not, the first bad one); watchOutputPeak(id,
// level) reports "e2e peak <id> <json>" at the first frame whose output peak
// reaches `level`.
inline constexpr char kPageHelpers[] = R"JS(
window.__e2e = (() => {
  const say = (text) => console.log('e2e ' + text);
  const find = (sel) => {
    const el = document.querySelector(sel);
    if (!el) throw new Error('no element ' + sel);
    return el;
  };
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.closest('[inert]');
  const usable = (sel) => {
    const el = find(sel);
    if (!shown(el)) throw new Error(sel + ' is hidden');
    if (el.disabled) throw new Error(sel + ' is disabled');
    return el;
  };
  const click = (sel) => {
    const el = usable(sel);
    el.scrollIntoView({block: 'center', inline: 'nearest'});
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!top || !(top === el || el.contains(top))) throw new Error(sel + ' is covered');
    el.click();
  };
  const set = (sel, value) => {
    const el = usable(sel);
    el.focus();
    el.value = String(value);
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
  };
  const choose = (sel, value) => {
    const el = usable(sel);
    if (!Array.from(el.options).some((o) => o.value === String(value))) throw new Error(sel + ' has no option ' + value);
    el.focus();
    el.value = String(value);
    el.dispatchEvent(new Event('change', {bubbles: true}));
  };
  const focus = (sel) => {
    const el = usable(sel);
    el.scrollIntoView({block: 'center'});
    el.focus();
    if (el.select) el.select();
    if (document.activeElement !== el) throw new Error(sel + ' takes no focus');
  };
  const blur = () => { if (document.activeElement) document.activeElement.blur(); };
  const open = (sel) => { const d = find(sel); if (!d.open) click(sel + ' > summary'); };
  const step = (id, fn) => {
    Promise.resolve().then(fn).then(() => say('done ' + id), (err) => say('fail ' + id + ' ' + (err && err.message ? err.message : String(err))));
  };
  const value = (id, fn) => {
    try { say('value ' + id + ' ' + JSON.stringify(fn() === undefined ? null : fn())); }
    catch (err) { say('fail ' + id + ' ' + err.message); }
  };
  const FRAME_KEYS = ['rawInPeakL', 'rawInPeakR', 'modelInPeakL', 'modelInPeakR', 'outPeakL', 'outPeakR', 'waveIn', 'waveOut',
    'frameMs', 'micBacklogMs', 'outQueueMs', 'resyncEvents', 'staleSteps', 'busyMs', 'liveStyleAgeFrames'];
  const wholeFrame = (v) => {
    if (!v || typeof v !== 'object') return false;
    const keys = Object.keys(v);
    if (keys.length !== FRAME_KEYS.length || !FRAME_KEYS.every((k) => k in v)) return false;
    return FRAME_KEYS.every((k) => k === 'waveIn' || k === 'waveOut'
      ? Array.isArray(v[k]) && v[k].length === 16 && v[k].every((x) => typeof x === 'number')
      : typeof v[k] === 'number' && Number.isFinite(v[k]));
  };
  let frameCount = null;
  let peakWatch = null;
  Tamboril.bridge.onEvent('frame', (v) => {
    const p = peakWatch;
    if (p && v && Math.max(v.outPeakL, v.outPeakR) >= p.level) {
      peakWatch = null;
      say('peak ' + p.id + ' ' + JSON.stringify([v.outPeakL, v.outPeakR]));
    }
    const w = frameCount;
    if (!w) return;
    if (wholeFrame(v)) w.whole += 1; else { w.other += 1; if (!w.bad) w.bad = v; }
    if (w.whole + w.other < w.count) return;
    frameCount = null;
    say('frames ' + w.id + ' ' + JSON.stringify({whole: w.whole, other: w.other, bad: w.bad}));
  });
  const collectFrames = (id, count) => { frameCount = {id, count, whole: 0, other: 0, bad: null}; };
  const watchOutputPeak = (id, level) => { peakWatch = {id, level}; };
  return {click, set, choose, focus, blur, open, step, value, collectFrames, watchOutputPeak};
})();
console.log('e2e helpers ready');
)JS";

// One test: the application with the page in test mode, a home of its own
// with the demo model, and the driver FIFO.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "parec", "pactl"})
      TAMBORIL_NEED_SERVICE(haveTool(tool), tool << " is not installed");
    TAMBORIL_NEED_SERVICE(std::getenv("PULSE_SERVER"), "no sound server: run under scripts/with-services");
    ::signal(SIGPIPE, SIG_IGN);
    display_ = std::make_unique<PrivateDisplay>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    std::filesystem::create_directories(kArtifacts());
    std::filesystem::copy(demoHomeTemplate() + "/verdel", home_ / "verdel", std::filesystem::copy_options::recursive);
    ASSERT_TRUE(std::filesystem::exists(modelsFolder() + "/zentra3_demo")) << "make_fixtures --demo failed";
    std::ofstream(home_ / "releases.json") << R"({"releases": []})";
    ASSERT_EQ(::mkfifo(fifoPath().c_str(), 0600), 0);
  }
  void TearDown() override {
    closeDriver();
    app_.reset();
  }

  static std::string kArtifacts() { return TAMBORIL_TEST_ARTIFACTS_DIR; }
  std::string modelsFolder() const { return home_ / "verdel/quillon-v3/models"; }
  std::string settingsPath() const { return home_ / "config/tamboril/settings.json"; }
  std::string fifoPath() const { return home_ / "driver.fifo"; }
  json settingsFile() const {
    json s = json::parse(readText(settingsPath()), nullptr, false);
    return s.is_discarded() ? json::object() : s;
  }
  // Writes settings the application reads at start-up (e.g. the devices).
  void seedSettings(const json& values) {
    std::filesystem::create_directories(home_ / "config/tamboril");
    json s = settingsFile();
    s.update(values);
    std::ofstream(settingsPath()) << s.dump(2) << "\n";
  }
  // The application uses `sink` (and its monitor as the input) from the start.
  void useSink(const PrivateSink& sink) {
    seedSettings({{"Tamboril_OutputDeviceUID", sink.name()}, {"Tamboril_InputDeviceUID", sink.monitor()}});
  }

  // Starts the application as `make run` does (no arguments: the model from
  // the home folder), waits for the page and defines the helpers in it.
  void start(const std::string& log_name, std::vector<std::string> extra_args = {},
             const std::map<std::string, std::optional<std::string>>& extra_environment = {}) {
    log_path_ = kArtifacts() + "/" + log_name;
    std::vector<std::string> argv = {TAMBORIL_APP_PATH};
    if (through_run_app_) {
      // `make run`'s own script: it installs the stand-in model into a home
      // that has none, then becomes the application.
      const std::string build = std::filesystem::relative(TAMBORIL_BUILD_DIR_PATH, TAMBORIL_SOURCE_DIR_PATH).string();
      argv = {std::string(TAMBORIL_SOURCE_DIR_PATH) + "/scripts/run-app", build};
    }
    argv.push_back("--releases_url=file://" + (home_ / "releases.json"));
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    closeDriver();
    std::map<std::string, std::optional<std::string>> environment = {{"HOME", home_.path()},
                                                                     {"XDG_CONFIG_HOME", home_ / "config"},
                                                                     {"VERDEL_HOME", home_ / "verdel"},
                                                                     {"TAMBORIL_PAGE_TEST", "1"},
                                                                     {"TAMBORIL_TEST_DRIVER", fifoPath()},
                                                                     {"DISPLAY", display_->name()},
                                                                     {"WAYLAND_DISPLAY", std::nullopt},
                                                                     {"TAMBORIL_BUNDLE_DIR", std::nullopt},
                                                                     {"TAMBORIL_DEV_SERVER_PORT", std::nullopt}};
    for (const auto& [name, value] : extra_environment) environment[name] = value;
    app_ = std::make_unique<ChildProcess>(argv, environmentWith(environment), home_ / "stdout", log_path_);
    ASSERT_TRUE(app_->started());
    log_from_ = 0;
    parsed_ = 0;
    merged_ = json::object();
    snapshots_.clear();
    ASSERT_TRUE(waitForLine("Tamboril test driver: reading " + fifoPath(), kStartBound)) << log();
    openDriver();
    ASSERT_TRUE(waitForLine("Tamboril UI: state paramSpecs", kStartBound, /*prefix=*/true)) << log();
    std::string helpers = kPageHelpers;
    for (char& c : helpers)
      if (c == '\n') c = ' ';
    send(helpers);
    ASSERT_TRUE(waitForLine("Tamboril UI: e2e helpers ready", kStepBound)) << log();
  }

  std::string log() const { return app_ ? app_->err() : ""; }
  std::string out() const { return app_ ? app_->out() : ""; }
  // Only what the log gains from now on counts for the waits below.
  void markLog() { log_from_ = log().size(); }

  // Waits for a line (whole, or starting with `line` when `prefix`) after
  // the mark.
  bool waitForLine(const std::string& line, std::chrono::milliseconds bound = kStepBound, bool prefix = false) {
    return pollUntil(
        [&] {
          for (const std::string& l : logLines(log(), log_from_))
            if (prefix ? l.rfind(line, 0) == 0 : l == line) return true;
          return false;
        },
        bound);
  }

  // Every value of state key `key` the page logged after the mark, in order.
  std::vector<json> statesOf(const std::string& key) const {
    std::vector<json> values;
    const std::string head = "Tamboril UI: state " + key + " ";
    for (const std::string& l : logLines(log(), log_from_)) {
      if (l.rfind(head, 0) != 0) continue;
      json v = json::parse(l.substr(head.size()), nullptr, false);
      if (!v.is_discarded()) values.push_back(std::move(v));
    }
    return values;
  }
  // Waits until the page received a value of `key` (after the mark) for
  // which `accept` holds; that value.
  std::optional<json> waitForState(const std::string& key, const std::function<bool(const json&)>& accept,
                                   std::chrono::milliseconds bound = kStepBound) {
    std::optional<json> found;
    pollUntil(
        [&] {
          for (const json& v : statesOf(key))
            if (accept(v)) {
              found = v;
              return true;
            }
          return !app_->running();
        },
        bound);
    return found;
  }

  // Waits until a "frame" event that reaches the page from now on has an
  // output peak, left or right, of at least `level` (full scale 1). The
  // output meter reads the output as it goes into the export, so after
  // such a frame the take holds sound.
  bool waitForOutputPeak(double level, std::chrono::milliseconds bound = kStepBound) {
    const std::string id = std::to_string(++next_id_);
    const size_t from = log().size();
    send("window.__e2e.watchOutputPeak(" + id + ", " + json(level).dump() + ");");
    bool seen = false;
    pollUntil(
        [&] {
          for (const std::string& l : logLines(log(), from))
            if (l.rfind("Tamboril UI: e2e peak " + id + " ", 0) == 0) seen = true;
          return seen || !app_->running();
        },
        bound);
    return seen;
  }

  // Waits until the last value of `key` the page received satisfies
  // `accept`: a push may be on its way when something else was seen. That
  // value, or the last one when the bound ran out.
  json waitForLatestState(const std::string& key, const std::function<bool(const json&)>& accept,
                          std::chrono::milliseconds bound = kStepBound) const {
    json latest;
    pollUntil(
        [&] {
          latest = latestState(key);
          return accept(latest) || !app_->running();
        },
        bound);
    return latest;
  }

  // The last value of `key` the page received since the application started.
  json latestState(const std::string& key) const {
    const std::string head = "Tamboril UI: state " + key + " ";
    std::string_view last;
    forEachLogLine(log(), 0, [&](std::string_view line, size_t) {
      if (line.substr(0, head.size()) == head) last = line.substr(head.size());
    });
    json v = json::parse(last, nullptr, false);
    return v.is_discarded() ? json(nullptr) : v;
  }

  // The page's whole state as it stood after each push of the slow state
  // (which comes whole, its keys in order, the last one
  // "silenceCountdownStarted"): every key the page received since the start
  // merged, one snapshot per push, with the log offset where the push ended.
  struct Snapshot {
    size_t end;
    json state;
  };
  const std::vector<Snapshot>& snapshots() {
    const std::string text = log();  // whole lines
    const std::string_view head = "Tamboril UI: state ";
    forEachLogLine(text, parsed_, [&](std::string_view line, size_t end) {
      if (line.substr(0, head.size()) != head) return;
      const size_t space = line.find(' ', head.size());
      if (space == std::string_view::npos) return;
      const std::string key(line.substr(head.size(), space - head.size()));
      json v = json::parse(line.substr(space + 1), nullptr, false);
      if (v.is_discarded()) return;
      merged_[key] = std::move(v);
      if (key == "silenceCountdownStarted") snapshots_.push_back({end, merged_});
    });
    parsed_ = std::max(parsed_, text.size());
    return snapshots_;
  }
  // Waits for a push of the slow state, after the mark, after which the
  // page's state satisfies `accept`; that state.
  std::optional<json> waitForSlowState(const std::function<bool(const json&)>& accept,
                                       std::chrono::milliseconds bound = kStepBound) {
    std::optional<json> found;
    pollUntil(
        [&] {
          for (const Snapshot& s : snapshots())
            if (s.end > log_from_ && accept(s.state)) {
              found = s.state;
              return true;
            }
          return !app_->running();
        },
        bound);
    return found;
  }
  // The state after the last slow-state push so far.
  json currentState() {
    const auto& all = snapshots();
    return all.empty() ? json::object() : all.back().state;
  }
  // `name` is loaded and running: not loading, named in the settings, and
  // the model's capabilities known (they read false while none runs; the
  // stand-in models take guidance scales).
  static std::function<bool(const json&)> modelRunning(const std::string& name) {
    return [name](const json& s) {
      return s.value("isLoading", true) == false && s.contains("settings") &&
             s["settings"].value("modelName", "") == name && s.contains("capabilities") &&
             s["capabilities"].value("hasCfg", false) == true;
    };
  }
  static std::function<bool(const json&)> playing(bool on) {
    return [on](const json& s) { return s.value("isPlaying", !on) == on; };
  }
  // The slow state's "params" hold `value` at `address` (such as "66").
  static std::function<bool(const json&)> paramIs(const std::string& address, double value) {
    return [=](const json& s) {
      if (!s.contains("params") || !s["params"].is_object()) return false;
      const json& p = s["params"];
      return p.contains(address) && p[address].is_number() && std::fabs(p[address].get<double>() - value) < 1e-6;
    };
  }

  // --- The driver ---
  void openDriver() {
    pollUntil(
        [&] {
          driver_fd_ = ::open(fifoPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return driver_fd_ >= 0 || !app_->running();
        },
        kStepBound);
    ASSERT_GE(driver_fd_, 0) << "the application does not read its driver FIFO";
  }
  void closeDriver() {
    if (driver_fd_ >= 0) ::close(driver_fd_);
    driver_fd_ = -1;
  }
  // One line of JavaScript for the page.
  void send(const std::string& script) {
    ASSERT_GE(driver_fd_, 0);
    ASSERT_EQ(script.find('\n'), std::string::npos);
    const std::string line = script + "\n";
    size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(driver_fd_, line.data() + written, line.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EINTR)) << "driver write failed: " << std::strerror(errno);
      pollfd room{driver_fd_, POLLOUT, 0};
      ASSERT_GT(::poll(&room, 1, 30000), 0) << "the application reads no more from its driver FIFO";
    }
  }
  // Runs `body` (statements using the helpers as `e2e`) in the page and
  // waits until it finished; fails the test with the page's reason.
  void step(const std::string& body) {
    const std::string id = std::to_string(++next_id_);
    const size_t from = log().size();
    send("const e2e = window.__e2e; e2e.step(" + id + ", async () => { " + body + " });");
    std::string outcome;
    const bool ended = pollUntil(
        [&] {
          for (const std::string& l : logLines(log(), from)) {
            if (l == "Tamboril UI: e2e done " + id) return true;
            if (l.rfind("Tamboril UI: e2e fail " + id + " ", 0) == 0 ||
                l.rfind("Tamboril test driver: error", 0) == 0) {
              outcome = l;
              return true;
            }
          }
          return !app_->running();
        },
        kStepBound);
    ASSERT_TRUE(ended) << "no answer to: " << body;
    ASSERT_TRUE(outcome.empty()) << outcome << "\n  in: " << body;
    ASSERT_TRUE(app_->running()) << "the application ended during: " << body << "\n" << log();
  }
  // The value of a JavaScript expression in the page.
  json value(const std::string& expression) {
    const std::string id = std::to_string(++next_id_);
    const size_t from = log().size();
    send("window.__e2e.value(" + id + ", () => (" + expression + "));");
    json result = nullptr;
    std::string failure;
    const std::string head = "Tamboril UI: e2e value " + id + " ";
    pollUntil(
        [&] {
          for (const std::string& l : logLines(log(), from)) {
            if (l.rfind(head, 0) == 0) {
              result = json::parse(l.substr(head.size()), nullptr, false);
              return true;
            }
            if (l.rfind("Tamboril UI: e2e fail " + id + " ", 0) == 0) {
              failure = l;
              return true;
            }
          }
          return !app_->running();
        },
        kStepBound);
    EXPECT_TRUE(failure.empty()) << failure;
    return result;
  }

  // --- The keyboard and the window ---
  unsigned long findWindow() {
    std::string found;
    pollUntil(
        [&] {
          found = xtool({"xdotool", "search", "--onlyvisible", "--name", "^Zentra3 - Tamboril$"});
          return !found.empty() || !app_->running();
        },
        kStartBound);
    return found.empty() ? 0 : std::stoul(found);
  }
  std::string xtool(const std::vector<std::string>& argv) {
    return commandOutput(argv, environmentWith({{"DISPLAY", display_->name()}}), home_.path());
  }
  // Real key presses (xdotool names) into the focused window.
  void keys(const std::vector<std::string>& names) {
    const unsigned long window = findWindow();
    ASSERT_NE(window, 0u);
    xtool({"xdotool", "windowfocus", "--sync", std::to_string(window)});
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "60"};
    argv.insert(argv.end(), names.begin(), names.end());
    ChildProcess run(argv, environmentWith({{"DISPLAY", display_->name()}}), home_ / "keys.out", home_ / "keys.err");
    ASSERT_TRUE(run.waitExit(kStepBound));
  }
  // Real typing into the focused window.
  void typeText(const std::string& text) {
    ChildProcess run({"xdotool", "type", "--delay", "60", text}, environmentWith({{"DISPLAY", display_->name()}}),
                     home_ / "type.out", home_ / "type.err");
    ASSERT_TRUE(run.waitExit(kStepBound));
  }

  // Ctrl+Q, then exit status 0 and one shutdown.
  void quitWithCtrlQ() {
    keys({"ctrl+q"});
    const auto status = app_->waitExit(kStepBound);
    ASSERT_TRUE(status) << "still running\n" << log();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << log();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << log();
    EXPECT_EQ(occurrences(log(), "Tamboril: shutting down\n"), 1u) << log();
    closeDriver();
  }
  // No script error on the page and no driver line that threw.
  void expectNoPageErrors() {
    for (const std::string& l : logLines(log())) {
      EXPECT_EQ(l.rfind("Tamboril UI: JS Error", 0), std::string::npos) << l;
      EXPECT_EQ(l.rfind("Tamboril test driver: error", 0), std::string::npos) << l;
    }
  }

  std::unique_ptr<PrivateDisplay> display_;
  tamboril::testing::TempDir home_;
  std::string log_path_;
  std::unique_ptr<ChildProcess> app_;
  size_t log_from_ = 0;
  int driver_fd_ = -1;
  int next_id_ = 0;
  bool through_run_app_ = false;  // start() goes through scripts/run-app
  size_t parsed_ = 0;
  json merged_ = json::object();
  std::vector<Snapshot> snapshots_;
};

}  // namespace tamboril::app::testing
