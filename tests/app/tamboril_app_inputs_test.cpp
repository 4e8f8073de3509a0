// Inputs and exports through the running application, driven by the test
// driver page, with the stand-in demo model and dialogs answered from a
// file: an input file and each demo play through the model (frames reach
// the page), the audio export after about five seconds of play writes its
// three WAV files, the token export a whole number of frames, and a second
// audio export proposes the next free name. Skipped without Xvfb, soxi or a
// sound server.

#include <gtest/gtest.h>

#include <filesystem>

#include "app_session.h"
#include "audio/pulse_null_sink.h"

namespace tamboril::app::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool haveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// What soxi says of a file (one option: -r, -b, -c), or "".
std::string soxi(const std::string& option, const std::string& path, const std::string& scratch) {
  std::string out = commandOutput({"soxi", option, path}, environmentWith({}), scratch);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(TamborilAppInputsTest, InputFileDemosAndExports) {
  for (const char* tool : {"Xvfb", "soxi", "sox"})
    if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  if (!audio::testing::pulse_configured()) GTEST_SKIP() << "no sound server (run under scripts/with-services)";
  AppSession session(TAMBORIL_TEST_ARTIFACTS_DIR);
  ASSERT_TRUE(session.installDemoModel());
  const std::string clip = session.home() + "/input.wav";
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 1 -b 16 '" + clip + "' synth 6 sine 220 gain -6").c_str()), 0);
  const std::string tokens = session.home() + "/tokens.bin";
  // The dialogs: the input file; the first audio export as proposed; the
  // second cancelled; the token file.
  session.setAnswers({clip, "accept", "cancel", tokens});

  session.setSteps(R"JS(
function playing(tag, frames, ok) {
  return {until: function (c) {
    return ok(c) && !c.S.isLoading && c.S.isPlaying && c.since(tag, 'frame') >= frames;
  }, label: tag};
}
window.STEPS = [
  {until: function (c) {
    return c.S.settings && c.S.settings.modelName === 'zentra3_demo' && c.S.isLoading === false;
  }, label: 'model'},
  {post: {type: 'togglePlay', value: true}},
  {mark: 'file'},
  {post: {type: 'pickInputFile'}},
  playing('file', 50, function (c) { return c.S.settings.inputFile === '$CLIP' && c.since('file', 'timelineReset') > 0; }),
  {log: 'file plays'},
  {mark: 'demo1'},
  {post: {type: 'startDemo', index: 1}},
  playing('demo1', 50, function (c) { return c.S.settings.demo === 1 && c.since('demo1', 'timelineReset') > 0; }),
  {log: 'demo 1 plays'},
  {mark: 'demo2'},
  {post: {type: 'startDemo', index: 2}},
  playing('demo2', 50, function (c) { return c.S.settings.demo === 2 && c.since('demo2', 'timelineReset') > 0; }),
  {log: 'demo 2 plays'},
  {mark: 'demo3'},
  {post: {type: 'startDemo', index: 3}},
  playing('demo3', 125, function (c) { return c.S.settings.demo === 3 && c.since('demo3', 'timelineReset') > 0; }),
  {log: 'demo 3 played 5 s'},
  {post: {type: 'saveAudio'}},
  {post: {type: 'saveAudio'}},
  {post: {type: 'saveTokens'}},
  {post: {type: 'startDemo', index: 9}},
  {until: function (c) { return c.S.error === 'Demo 9 not found'; }, label: 'missing demo'},
];
)JS");
  {
    // The steps refer to the clip by its path.
    std::string script = readText(session.bundle() + "/ui/steps.js");
    script.replace(script.find("$CLIP"), 5, clip);
    session.setSteps(script);
  }
  ASSERT_TRUE(session.start("tamboril-app-inputs.log"));
  const bool done = session.waitForSteps(300s);
  EXPECT_TRUE(session.stop());  // the exports are done before the application ends
  ASSERT_TRUE(done) << session.log();

  const std::string log = session.log();
  EXPECT_NE(
      log.find("[tamboril] Test dialog: open \"Select an audio file to use instead of the microphone\" -> " + clip),
      std::string::npos);
  // The demos played from the bundle.
  const auto settings_states = session.states("settings", "Tamboril UI: step demo 3 played");
  ASSERT_FALSE(settings_states.empty());
  EXPECT_EQ(settings_states[0]["demo"], 3);
  EXPECT_EQ(std::filesystem::path(settings_states[0]["inputFile"].get<std::string>()).filename(), "demo3.flac");

  // The audio export: proposed in the home folder (no Music folder here),
  // three 48 kHz 16-bit stereo files; the second export proposes the next
  // free name in the folder now remembered.
  const std::string home = session.home();
  EXPECT_NE(
      log.find("[tamboril] Test dialog: save \"Tamboril.wav\" (wav) in \"" + home + "\" -> " + home + "/Tamboril.wav"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[tamboril] Test dialog: save \"Tamboril 2.wav\" (wav) in \"" + home + "\" -> cancel"),
            std::string::npos);
  for (const char* name : {"Tamboril.wav", "Tamboril_input.wav", "Tamboril_output.wav"}) {
    SCOPED_TRACE(name);
    const std::string path = home + "/" + name;
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(soxi("-r", path, home), "48000");
    EXPECT_EQ(soxi("-b", path, home), "16");
    EXPECT_EQ(soxi("-c", path, home), "2");
    // About five seconds of the last demo at least.
    EXPECT_GE(std::stod(soxi("-D", path, home)), 4.0);
  }
  EXPECT_EQ(session.settings()["Tamboril_AudioSaveDir"], home);

  // The token export: eight 32-bit tokens per frame.
  EXPECT_NE(log.find("[tamboril] Test dialog: save \"encoded_tokens.bin\" (bin) in \"\" -> " + tokens),
            std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(tokens));
  const auto size = std::filesystem::file_size(tokens);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % 32, 0u);
  std::cout << "[figures] exports: " << soxi("-D", home + "/Tamboril.wav", home) << " s of audio, " << size / 32
            << " token frames" << std::endl;
}

}  // namespace
}  // namespace tamboril::app::testing
