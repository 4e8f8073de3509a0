// Presets, their preview and MIDI input in the real application, on an X
// server of the test's own and the sound server of scripts/with-services,
// with the stand-in demo model of a fresh home folder and a small test page
// that posts one step's messages per key the test presses and logs what it
// receives: a factory preset's tokens reach the running model, its preview
// is heard on a null sink of the test's own and leaves the page when it
// ends, user presets are saved, renamed, reordered and deleted (each step
// seen in the files and in the next list), MIDI messages from the test
// source reach the page in order, and without a sequencer the application
// starts, says so and plays. The logs are kept under the build folder.
// Skipped without Xvfb, xdotool or the sound server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app_process.h"
#include "audio/pulse_backend.h"
#include "audio/pulse_null_sink.h"
#include "monitor_recorder.h"
#include "private_display.h"
#include "support/temp_dir.h"

namespace tamboril::app::testing {
namespace {

using nlohmann::json;
using tamboril::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPage = std::string(TAMBORIL_SOURCE_DIR_PATH) + "/tests/app/fixtures/presets_page/index.html";
const std::string kFactoryPresets = std::string(TAMBORIL_BUNDLE_DIR_PATH) + "/presets";
const std::string kArtifacts = TAMBORIL_TEST_ARTIFACTS_DIR;
constexpr auto kStartBound = 120s;  // the window, the page and the model
constexpr auto kStepBound = 30s;
const std::string kUi = "Tamboril UI: ";

bool haveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

json readJson(const std::string& path) { return json::parse(readText(path), nullptr, /*allow_exceptions=*/false); }

class TamborilAppPresetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool"})
      if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (!audio::testing::pulse_configured()) GTEST_SKIP() << "no sound server (run under scripts/with-services)";
    display_ = std::make_unique<PrivateDisplay>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    fs::create_directories(kArtifacts);
    std::ofstream(home_ / "releases.json") << R"({"releases": []})";
    // The bundle: the test page and the factory presets the build made.
    fs::create_directories(home_ / "bundle/ui");
    fs::copy_file(kPage, home_ / "bundle/ui/index.html");
    fs::copy(kFactoryPresets, home_ / "bundle/presets", fs::copy_options::recursive);
    // A home folder with the stand-in demo model and style resources.
    ChildProcess fixtures({TAMBORIL_MAKE_FIXTURES, "--demo"}, environmentWith({{"VERDEL_HOME", home_ / "verdel"}}),
                          home_ / "fixtures.out", home_ / "fixtures.err");
    const auto status = fixtures.waitExit(120s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << fixtures.err();
    user_ = home_ / "verdel/quillon-v3/tamboril_presets";
  }

  // Starts the application in test mode; `midi_source` names the MIDI test
  // source (none: the sequencer).
  void start(const std::string& log_name, const json& settings, const std::string& midi_source) {
    fs::create_directories(home_ / "config/tamboril");
    std::ofstream(home_ / "config/tamboril/settings.json") << settings.dump();
    log_path_ = kArtifacts + "/" + log_name;
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home_.path()},
        {"XDG_CONFIG_HOME", home_ / "config"},
        {"VERDEL_HOME", home_ / "verdel"},
        {"TAMBORIL_BUNDLE_DIR", home_ / "bundle"},
        {"TAMBORIL_PAGE_TEST", "1"},
        {"DISPLAY", display_->name()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"TAMBORIL_DEV_SERVER_PORT", std::nullopt},
        {"TAMBORIL_MIDI_TEST_SOURCE", std::nullopt},
    };
    if (!midi_source.empty()) env["TAMBORIL_MIDI_TEST_SOURCE"] = midi_source;
    app_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{TAMBORIL_APP_PATH, "--releases_url=file://" + (home_ / "releases.json")},
        environmentWith(env), home_ / "stdout", log_path_);
    ASSERT_TRUE(app_->started());
  }
  std::string log() const { return app_->err(); }

  // The page's log lines, without their prefix.
  std::vector<std::string> pageLines() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(kUi, 0) == 0) lines.push_back(line.substr(kUi.size()));
    return lines;
  }
  // Every value the page logged for a state key (or an event), in order.
  std::vector<json> logged(const std::string& kind, const std::string& name) const {
    const std::string prefix = kind + " " + name + " ";
    std::vector<json> values;
    for (const std::string& line : pageLines())
      if (line.rfind(prefix, 0) == 0) values.push_back(json::parse(line.substr(prefix.size()), nullptr, false));
    return values;
  }
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kStepBound) {
    return pollUntil([&] { return done() || !app_->running(); }, bound) && done();
  }
  bool waitForPageLine(const std::string& line, std::chrono::milliseconds bound = kStepBound) {
    return waitUntil([&] { return occurrences(log(), kUi + line + "\n") > 0; }, bound);
  }
  // The value of the next push of `key` after the `seen`-th.
  std::optional<json> nextState(const std::string& key, size_t seen) {
    if (!waitUntil([&] { return logged("state", key).size() > seen; })) return std::nullopt;
    return logged("state", key)[seen];
  }

  unsigned long findWindow() {
    std::string found;
    pollUntil(
        [&] {
          found = commandOutput({"xdotool", "search", "--onlyvisible", "--name", "^Zentra3 - Tamboril$"},
                                environmentWith({{"DISPLAY", display_->name()}}), home_.path());
          return !found.empty() || !app_->running();
        },
        kStartBound);
    return found.empty() ? 0 : std::stoul(found);
  }
  // Presses `key` in the application's window: the page runs that step.
  void press(const std::string& key) {
    const std::string steps_before = std::to_string(occurrences(log(), kUi + "step " + key + "\n"));
    ChildProcess run({"xdotool", "windowfocus", "--sync", std::to_string(window_), "key", key},
                     environmentWith({{"DISPLAY", display_->name()}}), home_ / "keys.out", home_ / "keys.err");
    ASSERT_TRUE(run.waitExit(kStepBound));
    ASSERT_TRUE(waitUntil([&] {
      return std::to_string(occurrences(log(), kUi + "step " + key + "\n")) != steps_before;
    })) << "the page did not take the key "
        << key << "\n"
        << log();
  }
  void expectCleanExit() {
    app_->signal(SIGTERM);
    const auto status = app_->waitExit(kStepBound);
    ASSERT_TRUE(status) << "still running\n" << log();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << log();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << log();
    EXPECT_EQ(occurrences(log(), "Tamboril: shutting down\n"), 1u) << log();
  }
  // The window appears, the page is ready and the stand-in model runs.
  void waitForTheModel() {
    window_ = findWindow();
    ASSERT_NE(window_, 0u) << log();
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const std::string& line : pageLines())
            if (line.rfind("model ready ", 0) == 0) return true;
          return false;
        },
        kStartBound))
        << log();
  }

  // The user group of a list, as (id, title) pairs.
  static std::vector<std::pair<std::string, std::string>> userPresets(const json& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const json& s : list.back()["presets"]) out.emplace_back(s["id"], s["title"]);
    return out;
  }

  std::unique_ptr<PrivateDisplay> display_;
  TempDir home_;
  std::string log_path_, user_;
  std::unique_ptr<ChildProcess> app_;
  unsigned long window_ = 0;
};

TEST_F(TamborilAppPresetsTest, PresetsPreviewAndMidiThroughThePage) {
  // MIDI from a FIFO the test writes to (and holds open for reading too).
  const std::string fifo = home_ / "midi.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int midi = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(midi, 0);
  // The application plays on a null sink of this test's own.
  audio::testing::NullSink sink("app_presets");
  start("tamboril-app-presets.log", {{"Tamboril_OutputDeviceUID", sink.name()}}, fifo);
  ASSERT_NO_FATAL_FAILURE(waitForTheModel());

  // The first list: the factory groups of the bundle, no user presets.
  const json factory = readJson(kFactoryPresets + "/presets.json");
  ASSERT_TRUE(factory.is_array());
  const json first_list = logged("state", "promptPresets").at(0);
  ASSERT_EQ(first_list.size(), factory.size() + 1) << first_list;
  EXPECT_EQ(first_list[0]["name"], factory[0]["name"]);
  EXPECT_EQ(first_list.back(), (json{{"user", true}, {"presets", json::array()}}));

  // MIDI: note-ons and control changes in the order written, keys in the
  // page's order; note-offs, velocity 0 and System Exclusive left out.
  std::string packets = "20933C64 20B0077F\n20933C00 20800000 30010000 20954060\n";
  std::vector<std::string> expected = {R"({"type":"note","channel":3,"number":60,"value":100})",
                                       R"({"type":"cc","channel":0,"number":7,"value":127})"};
  for (int i = 0; i < 40; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "209%X%02X%02X\n", i % 16, 20 + i, 1 + i);
    packets += line;
    expected.push_back("{\"type\":\"note\",\"channel\":" + std::to_string(i % 16) +
                       ",\"number\":" + std::to_string(20 + i) + ",\"value\":" + std::to_string(1 + i) + "}");
  }
  ASSERT_EQ(::write(midi, packets.data(), packets.size()), static_cast<ssize_t>(packets.size()));
  const std::string midi_prefix = "event midiEvent ";
  auto midiLines = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : pageLines())
      if (line.rfind(midi_prefix, 0) == 0) lines.push_back(line.substr(midi_prefix.size()));
    return lines;
  };
  ASSERT_TRUE(waitUntil([&] { return midiLines().size() >= expected.size(); })) << log();
  EXPECT_EQ(midiLines(), expected);

  // A style that shows the selected tokens as they are, then the first
  // factory preset: the running model's tokens become the preset's.
  press("p");
  ASSERT_TRUE(waitUntil([&] {
    const auto params = logged("state", "params");
    return !params.empty() && params.back()["62"] == 12 && params.back()["73"] == 0;
  })) << log();
  const json preset = factory[0]["presets"][0];
  const std::string preset_id = preset["id"];
  press("s");
  ASSERT_TRUE(waitUntil([&] {
    const auto tokens = logged("state", "quarnTokens");
    return !tokens.empty() && tokens.back() == preset["tokens"];
  })) << "tokens "
      << preset["tokens"] << "\n"
      << log();
  EXPECT_EQ(logged("state", "currentPrompt").back(),
            (json{{"kind", "preset"}, {"name", preset["title"]}, {"id", preset_id}, {"roles", preset["roles"]}}));

  // Its preview is heard on the sink, shows on the page, and leaves the
  // page when it ends by itself.
  {
    auto backend = std::make_shared<audio::PulseBackend>();
    ASSERT_TRUE(backend->ensure_connected());
    tamboril::testing::MonitorRecorder monitor(*backend, sink.monitor(), 40);
    ASSERT_TRUE(monitor.ok());
    const size_t nulls_before = [&] {
      size_t n = 0;
      for (const json& v : logged("state", "previewingPreset")) n += v.is_null();
      return n;
    }();
    press("v");
    ASSERT_TRUE(waitUntil([&] {
      const auto values = logged("state", "previewingPreset");
      return !values.empty() && values.back() == preset_id;
    })) << log();
    ASSERT_TRUE(waitUntil([&] { return monitor.firstAbove(0.05f) < monitor.count(); })) << "nothing heard";
    ASSERT_TRUE(waitUntil([&] {
      size_t n = 0;
      for (const json& v : logged("state", "previewingPreset")) n += v.is_null();
      return n > nulls_before;
    })) << log();
    // About the clip's length was heard: from the first sound to the last.
    const size_t first = monitor.firstAbove(0.05f);
    size_t last = first;
    for (size_t i = first; (i = monitor.firstAbove(0.05f, i + 1)) < monitor.count();) last = i;
    EXPECT_GT(last - first, static_cast<size_t>(48000 * 3));
    EXPECT_LT(last - first, static_cast<size_t>(48000 * 6));
  }

  // Saving: the file holds the style in force, the list has it, the page
  // hears its id.
  size_t lists = logged("state", "promptPresets").size();
  press("1");
  ASSERT_TRUE(waitUntil([&] { return logged("event", "presetSaved").size() == 1; })) << log();
  const std::string one = logged("event", "presetSaved")[0];
  json file = readJson(user_ + "/" + one + ".json");
  EXPECT_EQ(file["title"], "Mine One");
  EXPECT_EQ(file["tokens"], preset["tokens"]);
  EXPECT_EQ(file["roles"], preset["roles"]);
  auto list = nextState("promptPresets", lists++);
  ASSERT_TRUE(list) << log();
  EXPECT_EQ(userPresets(*list), (std::vector<std::pair<std::string, std::string>>{{one, "Mine One"}}));

  press("2");
  ASSERT_TRUE(waitUntil([&] { return logged("event", "presetSaved").size() == 2; })) << log();
  const std::string two = logged("event", "presetSaved")[1];
  list = nextState("promptPresets", lists++);
  ASSERT_TRUE(list);
  EXPECT_EQ(userPresets(*list),
            (std::vector<std::pair<std::string, std::string>>{{one, "Mine One"}, {two, "Mine Two"}}));
  EXPECT_EQ(readJson(user_ + "/.order.json"), json({one, two}));
  EXPECT_EQ(logged("state", "currentPrompt").back()["id"], two);

  // Renaming the first.
  press("r");
  list = nextState("promptPresets", lists++);
  ASSERT_TRUE(list) << log();
  EXPECT_EQ(userPresets(*list),
            (std::vector<std::pair<std::string, std::string>>{{one, "Renamed One"}, {two, "Mine Two"}}));
  EXPECT_EQ(readJson(user_ + "/" + one + ".json")["title"], "Renamed One");

  // Reversing the order.
  press("o");
  list = nextState("promptPresets", lists++);
  ASSERT_TRUE(list) << log();
  EXPECT_EQ(userPresets(*list),
            (std::vector<std::pair<std::string, std::string>>{{two, "Mine Two"}, {one, "Renamed One"}}));
  EXPECT_EQ(readJson(user_ + "/.order.json"), json({two, one}));

  // Deleting the first of the list, the current one: the prompt is unsaved.
  press("d");
  list = nextState("promptPresets", lists++);
  ASSERT_TRUE(list) << log();
  EXPECT_EQ(userPresets(*list), (std::vector<std::pair<std::string, std::string>>{{one, "Renamed One"}}));
  EXPECT_FALSE(fs::exists(user_ + "/" + two + ".json"));
  EXPECT_TRUE(fs::exists(user_ + "/" + one + ".json"));
  EXPECT_EQ(readJson(user_ + "/.order.json"), json({one}));
  ASSERT_TRUE(waitUntil([&] {
    return logged("state", "currentPrompt").back() == json{{"kind", "unsaved"}, {"name", "Mine Two"}};
  })) << log();

  expectCleanExit();
  ::close(midi);
}

TEST_F(TamborilAppPresetsTest, WithoutASequencerTheApplicationStartsSaysSoAndPlays) {
  audio::testing::NullSink sink("app_no_midi");
  start("tamboril-app-no-midi.log", {{"Tamboril_OutputDeviceUID", sink.name()}}, "");
  ASSERT_NO_FATAL_FAILURE(waitForTheModel());
  if (::access("/dev/snd/seq", F_OK) != 0) {
    EXPECT_NE(log().find("[tamboril] Failed to create MIDI client: -"), std::string::npos) << log();
  }
  const size_t frames = logged("event", "frame").size();
  press("g");
  EXPECT_TRUE(waitForPageLine("state isPlaying true")) << log();
  // Frames flow (the page logs every 25th).
  EXPECT_TRUE(waitUntil([&] { return logged("event", "frame").size() >= frames + 2; })) << log();
  expectCleanExit();
}

}  // namespace
}  // namespace tamboril::app::testing
