// Inputs and exports through the running application, driven by the test
// driver page, with the stand-in demo model and dialogs answered from a
// file: an input file (a 220 Hz tone) and each demo play through the model
// (frames reach the page, the tone's level at the model's input), the audio
// export after about five seconds of the tone writes its three WAV files,
// the input one holding the tone, the token export a whole number of
// frames, and a second audio export proposes the next free name. Skipped
// without Xvfb, soxi or a sound server.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "app_session.h"
#include "audio/pulse_null_sink.h"
#include "support/services.h"

namespace tamboril::app::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool haveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// A WAV file's channels, as floats (full scale 1); empty when unreadable.
std::vector<std::vector<float>> readChannels(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  std::vector<std::vector<float>> channels(static_cast<size_t>(info.channels));
  for (size_t c = 0; c < channels.size(); ++c)
    for (sf_count_t i = 0; i < got; ++i)
      channels[c].push_back(interleaved[static_cast<size_t>(i) * channels.size() + c]);
  return channels;
}

// Over samples [from, from + n) of `x`: the root mean square, and the share
// of the power at `hz` (a Goertzel filter; 1 for a pure tone at `hz` when the
// span holds whole periods, near 0 for a tone elsewhere).
struct Tone {
  double rms = 0, share = 0;
};
Tone toneAt(const std::vector<float>& x, size_t from, size_t n, double hz, int rate) {
  const double coeff = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (size_t i = from; i < from + n && i < x.size(); ++i) {
    const double s = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += static_cast<double>(x[i]) * x[i];
  }
  if (energy <= 0) return {};
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return {std::sqrt(energy / static_cast<double>(n)), 2 * power / (static_cast<double>(n) * energy)};
}

// What soxi says of a file (one option: -r, -b, -c), or "".
std::string soxi(const std::string& option, const std::string& path, const std::string& scratch) {
  std::string out = commandOutput({"soxi", option, path}, environmentWith({}), scratch);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(TamborilAppInputsTest, InputFileDemosAndExports) {
  for (const char* tool : {"Xvfb", "soxi", "sox"}) TAMBORIL_NEED_SERVICE(haveTool(tool), tool << " is not installed");
  TAMBORIL_NEED_SERVICE(audio::testing::pulse_configured(), "no sound server (run under scripts/with-services)");
  AppSession session(TAMBORIL_TEST_ARTIFACTS_DIR);
  ASSERT_TRUE(session.installDemoModel());
  // A tone of 220 Hz at half of full scale, at a rate the processor resamples.
  constexpr double kToneHz = 220, kToneLevel = 0.5;
  const std::string clip = session.home() + "/input.wav";
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 1 -b 16 '" + clip + "' synth 6 sine 220 gain -6").c_str()), 0);
  const std::string tokens = session.home() + "/tokens.bin";
  // The dialogs: the input file; the first audio export (of the input file's
  // take) as proposed; the second (after the demos) cancelled; the token file.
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
  playing('file', 125, function (c) { return c.S.settings.inputFile === '$CLIP' && c.since('file', 'timelineReset') > 0; }),
  {log: 'file played 5 s'},
  {post: {type: 'saveAudio'}},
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
  playing('demo3', 50, function (c) { return c.S.settings.demo === 3 && c.since('demo3', 'timelineReset') > 0; }),
  {log: 'demo 3 plays'},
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
  const std::string picked =
      "[tamboril] Test dialog: open \"Select an audio file to use instead of the microphone\" -> " + clip;
  EXPECT_NE(log.find(picked), std::string::npos);
  // The tone reached the model: the last frame the page logged before the
  // export has its level at the model's input.
  {
    const std::string head = "Tamboril UI: event frame ";
    bool picked_seen = false, played = false;
    std::optional<std::string> last_frame;
    for (const std::string& line : logLines(log)) {
      if (line == picked) picked_seen = true;
      if (line == "Tamboril UI: step file played 5 s") {
        played = true;
        break;
      }
      if (picked_seen && line.rfind(head, 0) == 0) last_frame = line.substr(head.size());
    }
    ASSERT_TRUE(picked_seen && played) << log;
    ASSERT_TRUE(last_frame) << "no frame while the file played";
    const json frame = json::parse(*last_frame, nullptr, false);
    ASSERT_TRUE(frame.is_object()) << *last_frame;
    for (const char* key : {"rawInPeakL", "rawInPeakR", "modelInPeakL", "modelInPeakR"}) {
      EXPECT_NEAR(frame.value(key, 0.0), kToneLevel, 0.1) << key << " in " << frame.dump();
    }
  }
  // The demos played from the bundle.
  const auto settings_states = session.states("settings", "Tamboril UI: step demo 3 plays");
  ASSERT_FALSE(settings_states.empty());
  EXPECT_EQ(settings_states[0]["demo"], 3);
  EXPECT_EQ(std::filesystem::path(settings_states[0]["inputFile"].get<std::string>()).filename(), "demo3.flac");

  // The audio export of the input file's take: proposed in the home folder
  // (no Music folder here), three 48 kHz 16-bit stereo files; the second
  // export proposes the next free name in the folder now remembered.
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
    // About five seconds of the input file at least.
    EXPECT_GE(std::stod(soxi("-D", path, home)), 4.0);
  }
  // The input file holds the tone on both sides (the mix on its left),
  // resampled to 48 kHz: one second from the middle of the take.
  for (const auto& [name, channels] :
       {std::pair<std::string, std::vector<size_t>>{"Tamboril_input.wav", {0, 1}}, {"Tamboril.wav", {0}}}) {
    const auto audio = readChannels(home + "/" + name);
    ASSERT_EQ(audio.size(), 2u) << name;
    ASSERT_GE(audio[0].size(), 2u * 48000) << name;
    const size_t from = (audio[0].size() - 48000) / 2;
    for (size_t c : channels) {
      SCOPED_TRACE(name + " channel " + std::to_string(c));
      const Tone tone = toneAt(audio[c], from, 48000, kToneHz, 48000);
      EXPECT_GT(tone.share, 0.95) << "not a " << kToneHz << " Hz tone";
      EXPECT_NEAR(tone.rms, kToneLevel / std::sqrt(2.0), 0.05);
    }
  }
  EXPECT_EQ(session.settings()["Tamboril_AudioSaveDir"], home);

  // The token export (of the last demo's take): eight 32-bit tokens per frame.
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
