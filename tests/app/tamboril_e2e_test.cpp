// The application end to end through its real page, with the stand-in demo
// model in a fresh home folder: the page's own controls used as a person
// uses them (through the test driver FIFO), the page's state read back from
// its test-mode log. Run under scripts/with-services.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "e2e_support.h"

namespace tamboril::app::testing {
namespace {

namespace fs = std::filesystem;

bool anyParamAbove(const std::vector<json>& params, const std::string& address, double limit) {
  for (const json& p : params)
    if (p.contains(address) && p[address].is_number() && p[address].get<double>() > limit) return true;
  return false;
}

// A temperature of 5 ends at the top of its range, 3: typed into the
// slider's number field, and posted as it is through the page's bridge (the
// native side clamps what the page leaves alone).
TEST_F(EndToEndTest, ATemperatureOfFiveEndsAtThree) {
  PrivateSink sink("temperature");
  ASSERT_TRUE(sink.loaded());
  useSink(sink);
  start("e2e-temperature.log");
  ASSERT_TRUE(waitForSlowState(modelRunning("zentra3_demo"), kStartBound)) << log();

  struct Case {
    const char* name;
    std::function<void()> send_five;
  };
  const std::vector<Case> cases = {
      {"typed into the number field",
       [this] {
         step("e2e.focus('#param-0-value');");
         keys({"ctrl+a"});
         typeText("5");
         keys({"Return"});
       }},
      {"posted through the bridge", [this] { step("Tamboril.bridge.post('param', {index: 0, value: 5});"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    step("e2e.set('#param-0', 1);");
    ASSERT_TRUE(waitForSlowState(paramIs("0", 1))) << log();
    markLog();
    c.send_five();
    ASSERT_TRUE(waitForSlowState(paramIs("0", 3))) << log();
    EXPECT_FALSE(anyParamAbove(statesOf("params"), "0", 3));
    EXPECT_EQ(value("document.querySelector('#param-0-value').value"), "3.00");
  }
  quitWithCtrlQ();
  expectNoPageErrors();
}

// Parameters the application keeps (the countdown's length, the input
// channel mode), set with the page's controls, are in the settings file
// after quitting and in force, and shown, after the next start.
TEST_F(EndToEndTest, PersistedParametersSurviveARestart) {
  PrivateSink sink("persist");
  ASSERT_TRUE(sink.loaded());
  useSink(sink);
  start("e2e-persist-first.log");
  ASSERT_TRUE(waitForSlowState(modelRunning("zentra3_demo"), kStartBound)) << log();
  step("e2e.set('#param-66', 7); e2e.choose('#param-54', '2');");
  ASSERT_TRUE(waitForSlowState([](const json& s) { return paramIs("66", 7)(s) && paramIs("54", 2)(s); })) << log();
  quitWithCtrlQ();

  const json saved = settingsFile();
  EXPECT_EQ(saved.value("Tamboril_Param_silencecountdownsec", -1.0), 7.0) << saved.dump(2);
  EXPECT_EQ(saved.value("Tamboril_Param_inputchannelmode", -1.0), 2.0) << saved.dump(2);

  start("e2e-persist-second.log");
  const auto state = waitForSlowState(
      [](const json& s) { return modelRunning("zentra3_demo")(s) && paramIs("66", 7)(s) && paramIs("54", 2)(s); },
      kStartBound);
  ASSERT_TRUE(state) << log();
  EXPECT_EQ((*state)["silenceCountdown"], 7) << "the countdown armed with its saved length";
  EXPECT_EQ(value("[document.querySelector('#param-66').value, document.querySelector('#param-54').value]"),
            json::array({"7", "2"}));
  quitWithCtrlQ();
  expectNoPageErrors();
}

// Models chosen in the page's model list: one whose files went away since
// the list was made gives the model error and leaves the running model
// alone; a second choice while the first still loads wins, and the page
// never shows the first again.
TEST_F(EndToEndTest, ModelChoicesFromTheModelList) {
  for (const char* copy : {"zentra3_gone", "zentra3_other", "zentra3_third"})
    fs::copy(modelsFolder() + "/zentra3_demo", modelsFolder() + "/" + copy, fs::copy_options::recursive);
  PrivateSink sink("models");
  ASSERT_TRUE(sink.loaded());
  useSink(sink);
  seedSettings({{"Tamboril_ModelName", "zentra3_demo"}});
  start("e2e-models.log");
  ASSERT_TRUE(waitForSlowState(modelRunning("zentra3_demo"), kStartBound)) << log();
  const std::vector<std::string> copies = {"zentra3_demo", "zentra3_gone", "zentra3_other", "zentra3_third"};
  const json listed = waitForLatestState("localModels", [&](const json& names) {
    return names.is_array() && std::all_of(copies.begin(), copies.end(), [&](const std::string& name) {
             return std::find(names.begin(), names.end(), name) != names.end();
           });
  });
  for (const std::string& name : copies)
    ASSERT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << listed;

  // A model that went away after the list was made.
  fs::remove_all(modelsFolder() + "/zentra3_gone");
  markLog();
  step("e2e.click('.model-row[data-name=\"zentra3_gone\"] .model-load');");
  const std::string missing = "Couldn't load zentra3_gone: its files are missing or incomplete.";
  const auto failed = waitForSlowState(
      [&](const json& s) { return s.contains("errors") && s["errors"].value("model", "") == missing; });
  ASSERT_TRUE(failed) << log();
  EXPECT_TRUE(modelRunning("zentra3_demo")(*failed)) << failed->dump();
  EXPECT_EQ(value("document.querySelector('#model-error').textContent"), missing);

  // A, then B as soon as the page shows A loading.
  markLog();
  step(
      "let clicked = false;"
      "Tamboril.bridge.subscribe(['isLoading'], (s) => {"
      "  if (s.isLoading !== true || clicked) return;"
      "  clicked = true;"
      "  e2e.click('.model-row[data-name=\"zentra3_third\"] .model-load');"
      "  console.log('e2e second model chosen while loading ' + s.settings.modelName);"
      "});"
      "e2e.click('.model-row[data-name=\"zentra3_other\"] .model-load');");
  ASSERT_TRUE(waitForLine("Tamboril UI: e2e second model chosen while loading zentra3_other")) << log();
  const size_t chosen_at = log().find("Tamboril UI: e2e second model chosen while loading");
  const auto ended = waitForSlowState(modelRunning("zentra3_third"), kStartBound);
  ASSERT_TRUE(ended) << log();
  EXPECT_FALSE(ended->at("errors").contains("model")) << ended->dump();
  // Once the page shows B (a push made before B's message arrived may still
  // show A), it never shows A again.
  bool shown = false;
  for (const Snapshot& s : snapshots()) {
    if (s.end <= chosen_at) continue;
    shown = shown || s.state["settings"]["modelName"] == "zentra3_third";
    if (!shown) continue;
    EXPECT_EQ(s.state["settings"]["modelName"], "zentra3_third") << "at " << s.end;
  }
  EXPECT_EQ(settingsFile().value("Tamboril_ModelName", ""), "zentra3_third");
  // The processor loaded A, then B, and B last.
  const std::string loads = out();
  const size_t a = loads.find("Loading exported MLX function: " + modelsFolder() + "/zentra3_other/");
  const size_t b = loads.rfind("Loading exported MLX function: " + modelsFolder() + "/zentra3_third/");
  const size_t last = loads.rfind("Loading exported MLX function: ");
  ASSERT_NE(b, std::string::npos) << loads;
  EXPECT_EQ(b, last) << loads;
  if (a != std::string::npos) {
    EXPECT_LT(a, b);
  }

  // B runs: frames come with play.
  markLog();
  step("e2e.click('#play');");
  EXPECT_TRUE(waitForLine("Tamboril UI: event frame ", kStepBound, true)) << log();
  quitWithCtrlQ();
  expectNoPageErrors();
}

// The driver is for tests only: it reads nothing but a FIFO of the user's
// own that nobody else may write to, and nothing at all without the
// variable. Whatever else the variable names is refused with its reason and
// never run; the user's own mode-0600 FIFO is read.
TEST_F(EndToEndTest, TheTestDriverReadsOnlyAFifoOfTheUsersOwn) {
  const std::string scripts = home_ / "scripts.js";
  std::ofstream(scripts) << "console.log('e2e a file was run');\n";
  const std::string open_fifo = home_ / "open.fifo";
  ASSERT_EQ(::mkfifo(open_fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(open_fifo.c_str(), 0666), 0);  // past the umask
  const std::string own_fifo = home_ / "own.fifo";
  ASSERT_EQ(::mkfifo(own_fifo.c_str(), 0600), 0);
  const std::string link = home_ / "link.fifo";
  fs::create_symlink(own_fifo, link);
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string expected;  // the driver's log line, or "" for none
  };
  const auto refused = [](const std::string& path, const std::string& why) {
    return "Tamboril test driver: " + path + " " + why + "; not reading it";
  };
  const std::vector<Case> cases = {
      {"a regular file", scripts, refused(scripts, "is not a FIFO")},
      {"a missing path", home_ / "missing", refused(home_ / "missing", "does not exist")},
      {"a FIFO of mode 0666", open_fifo, refused(open_fifo, "is writable by group or others")},
      {"a symbolic link to the user's own FIFO", link, refused(link, "is a symbolic link")},
      {"no variable", std::nullopt, ""},
      {"the user's own FIFO of mode 0600", own_fifo, "Tamboril test driver: reading " + own_fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess app({TAMBORIL_APP_PATH, "--skip_model_load", "--releases_url=file://" + (home_ / "releases.json")},
                     environmentWith({{"HOME", home_.path()},
                                      {"XDG_CONFIG_HOME", home_ / "config"},
                                      {"VERDEL_HOME", home_ / "verdel"},
                                      {"TAMBORIL_TEST_DRIVER", c.variable},
                                      {"DISPLAY", display_->name()},
                                      {"WAYLAND_DISPLAY", std::nullopt}}),
                     home_ / "driver.out", kArtifacts() + "/e2e-driver-refused.log");
    ASSERT_TRUE(
        pollUntil([&] { return app.err().find("Tamboril: WKWebView loaded\n") != std::string::npos; }, kStartBound))
        << app.err();
    // The FIFO behind the variable: a refused one has no reader at all, the
    // one that is read runs a line written to it.
    const bool reads = c.variable == own_fifo;
    if (c.variable == open_fifo || c.variable == link || reads) {
      const int writer = ::open(c.variable->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (!reads) {
        EXPECT_TRUE(writer < 0 && errno == ENXIO) << "the refused FIFO is open for reading";
      } else {
        ASSERT_GE(writer, 0) << std::strerror(errno);
        const std::string line = "console.log('e2e a line was run');\n";
        EXPECT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        EXPECT_TRUE(pollUntil([&] { return app.err().find("Tamboril UI: e2e a line was run\n") != std::string::npos; },
                              kStepBound))
            << app.err();
      }
      if (writer >= 0) ::close(writer);
    }
    app.signal(SIGTERM);
    const auto status = app.waitExit(kStepBound);
    // The whole log of the run: what was never to happen did not, even late.
    const std::string text = app.err();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << text;
    if (c.expected.empty()) {
      EXPECT_EQ(text.find("Tamboril test driver"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.expected + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("e2e a file was run"), std::string::npos);
  }
}

}  // namespace
}  // namespace tamboril::app::testing
