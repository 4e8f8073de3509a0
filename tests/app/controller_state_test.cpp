// Controller set-up and the slow state: the 22 keys and their kinds, pushes
// only on change, the first pushes to a new page and the automatic model
// choice, the command-line values (the I/O offset for this run only), errors,
// the play switch and shutdown.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "audio/audio_io.h"
#include "controller_test_support.h"
#include "library/verdel_update_checker.h"

namespace tamboril::app {
namespace {

using nlohmann::json;
using testing::ControllerFixture;
using testing::writeText;

// Adds nothing to the base fixture; it just gives these tests their own suite name. Helpers such
// as make(), processor(), page_, settings_ and backend_ come from ControllerFixture.
class ControllerState : public ControllerFixture {};

// Collects the names into a sorted set, so comparisons ignore key order but fail on a missing key
// as well as on an extra one. A null value gives an empty set; an array would throw, because
// it.key() works on objects only.
std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

TEST_F(ControllerState, SlowStateHasItsKeysAndKindsWithoutAModel) {
  TamborilController& c = make();
  const json s = c.slowState();
  // The whole set is compared, so adding, renaming or dropping a key in slowState() fails here
  // until this list is changed with it.
  EXPECT_EQ(keysOf(s), (std::set<std::string>{"params",
                                              "isPlaying",
                                              "isLoading",
                                              "mirrorGuided",
                                              "isCalibrating",
                                              "ioOffsetEstimated",
                                              "previewingPreset",
                                              "encoderStatus",
                                              "quarnTokens",
                                              "quarnModelTokens",
                                              "settings",
                                              "capabilities",
                                              "latency",
                                              "error",
                                              "errors",
                                              "currentPrompt",
                                              "silenceCountdown",
                                              "silenceCountdownStarted",
                                              "roles",
                                              "presetSaveable",
                                              "exportSeconds",
                                              "canSave"}));
  EXPECT_EQ(s["params"].size(), 33u);
  EXPECT_EQ(s["isPlaying"], false);
  EXPECT_EQ(s["isLoading"], false);
  EXPECT_EQ(s["mirrorGuided"], true);
  EXPECT_EQ(s["isCalibrating"], false);
  EXPECT_EQ(s["ioOffsetEstimated"], true);  // nothing saved for the live pair
  // A null here means the key is present and empty, which the page can tell apart from a missing
  // key.
  EXPECT_EQ(s["previewingPreset"], nullptr);
  EXPECT_EQ(s["encoderStatus"], 0);
  EXPECT_EQ(s["quarnTokens"], json::array());
  EXPECT_EQ(s["quarnModelTokens"], json::array());
  // Comparing the whole object also pins the nested key names. 1.25 has an exact binary form, so
  // the exact comparison of the gain holds.
  EXPECT_EQ(s["settings"], (json{{"modelName", ""},
                                 {"inputFile", ""},
                                 {"demo", nullptr},
                                 {"virtualCapacity", 6144},
                                 {"loopbackGain", 1.25},
                                 {"loopbackTokens", false},
                                 {"bufferSize", 512}}));
  EXPECT_EQ(s["capabilities"], (json{{"hasCfg", false},
                                     {"hasDadAlpha", false},
                                     {"roleConditioning", false},
                                     {"supportsTokenOutput", false},
                                     {"tokenLoopbackActive", false},
                                     {"logitGuidance", false}}));
  // The key names are fixed but the latency values are not, so the test does not depend on what
  // the audio backend reports.
  EXPECT_EQ(keysOf(s["latency"]), (std::set<std::string>{"inLatencyMs", "outLatencyMs"}));
  EXPECT_TRUE(s["latency"]["inLatencyMs"].is_number());
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["errors"], json::object());
  EXPECT_EQ(s["currentPrompt"], nullptr);
  EXPECT_EQ(s["silenceCountdown"], 10);  // armed at start-up
  EXPECT_EQ(s["silenceCountdownStarted"], false);
  EXPECT_EQ(s["roles"], json({"bass", "drums", "other"}));
  EXPECT_EQ(s["presetSaveable"], false);
  EXPECT_EQ(s["exportSeconds"], 0);
  EXPECT_EQ(s["canSave"], false);
}

// Building the controller sets the audio up without starting it: the processor is paused, silenced
// and not running, and no error is recorded. Pausing and silencing are separate flags, so both are
// checked.
TEST_F(ControllerState, StartUpLeavesTheProcessorPausedSilentAndTheAudioSetUp) {
  TamborilController& c = make();
  EXPECT_TRUE(processor().paused_.load());
  EXPECT_TRUE(processor().force_silence_.load());
  EXPECT_FALSE(processor().running_.load());
  EXPECT_TRUE(c.audioIO().isSetUp());
  EXPECT_FALSE(c.isPlaying());
  EXPECT_FALSE(c.isLoading());
  EXPECT_EQ(c.errors(), json::object());
}

TEST_F(ControllerState, SlowStateIsPushedOnlyWhenItChanged) {
  TamborilController& c = make();
  // Drops whatever construction pushed, so the counts below start from zero.
  page_->clear();
  c.sendSlowState();
  c.sendSlowState();
  c.tick();  // first tick: dt 0, nothing moves
  // Gives the second tick a time step of 0.04 instead of 0. The state still compares equal, so two
  // sends and two ticks make one push in total.
  now_ += 0.04;
  c.tick();
  EXPECT_EQ(page_->slowStates().size(), 1u);

  // Errors set this way are kept per kind until the same kind is cleared with nullopt. Each change
  // alters the state, so the push count goes from 1 to 2 and then to 3.
  c.setError("Couldn't start audio: gone", "audioDevice");
  c.sendSlowState();
  c.setError(std::nullopt, "audioDevice");
  c.sendSlowState();
  const auto pushes = page_->slowStates();
  // Stops the test here if a push is missing, because the next lines index entries 1 and 2.
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[1]["errors"], (json{{"audioDevice", "Couldn't start audio: gone"}}));
  // A cleared kind leaves the last error text in place.
  EXPECT_EQ(pushes[2]["errors"], json::object());
  EXPECT_EQ(pushes[2]["error"], "Couldn't start audio: gone");

  // A new page gets the whole state again, unchanged or not.
  c.uiDidBecomeReady();
  // Cleared after the page became ready, so the pushes made by uiDidBecomeReady() are not counted.
  // The state has not changed since the last push, so the single push below shows that a new page
  // resets the change check.
  page_->clear();
  c.sendSlowState();
  EXPECT_EQ(page_->slowStates().size(), 1u);
}

// Unlike setError(), reportError() is a one-time notice: it sends an event and replaces the last
// error text, but adds no entry to errors(), so there is no kind to clear later.
TEST_F(ControllerState, ReportErrorSendsAnEventAndKeepsTheText) {
  TamborilController& c = make();
  c.reportError("Couldn't save the preset to /x", "preset");
  EXPECT_EQ(page_->events("error"),
            std::vector<json>{(json{{"kind", "preset"}, {"message", "Couldn't save the preset to /x"}})});
  EXPECT_EQ(c.slowState()["error"], "Couldn't save the preset to /x");
  EXPECT_EQ(c.errors(), json::object());
}

TEST_F(ControllerState, AudioSetUpFailureIsAnAudioDeviceError) {
  // Must come before make(), since the audio is set up while the controller is built. The failure
  // does not stop construction; it ends up under the audioDevice kind and in the last error text.
  backend_->outputs.clear();
  TamborilController& c = make();
  EXPECT_EQ(c.errors(), (json{{"audioDevice", "Couldn't start audio: No usable audio output device."}}));
  EXPECT_EQ(c.slowState()["error"], "Couldn't start audio: No usable audio output device.");
}

TEST_F(ControllerState, FirstPushesToANewPageInOrder) {
  fakeModel("zentra3_a");
  settings_->set_dictionary("Tamboril_UiPrefs", json{{"theme", "dark"}});
  // The key is the live input and output pair. A saved offset for that pair is what makes the
  // ioOffsetRecalled event appear at the end of the sequence below.
  settings_->set_dictionary("Tamboril_IoOffsetsByDevices", json{{"mic|speakers", 2.5}});
  // Lower than the 9.0.0 in the release list, so the check has an update to announce.
  library::VerdelUpdateChecker::setRunningVersion("1.0.0");
  writeText(base_ / "releases.json",
            R"({"releases":[{"version":"9.0.0","url":"https://example.com/t.tar.gz","notes":["New"]}]})");
  // Skipping the model load keeps the pushes of a model selection out of the sequence.
  TamborilController& c = make({}, {"tamboril", "--skip_model_load"});
  page_->clear();
  c.uiDidBecomeReady();
  // The exact order is compared, so a new, missing or moved push in uiDidBecomeReady() fails here.
  EXPECT_EQ(page_->sequence(), (std::vector<std::string>{
                                   "state:uiPrefs", "state:paramSpecs", "state:downloadPath", "state:resourcesMissing",
                                   "state:localModels", "state:modelDescriptions", "state:inputDevices",
                                   "state:outputDevices", "state:promptPresets", "event:ioOffsetRecalled"}));
  EXPECT_EQ(page_->current("uiPrefs"), (json{{"theme", "dark"}}));
  EXPECT_EQ(page_->current("localModels"), json({"zentra3_a"}));
  EXPECT_EQ(page_->events("ioOffsetRecalled"), std::vector<json>{json(2.5)});
  EXPECT_EQ(page_->current("inputDevices"),
            (json{{{"id", 1}, {"name", "Microphone"}, {"channels", 2}, {"selected", true}},
                  {{"id", 3}, {"name", "USB Interface"}, {"channels", 2}, {"selected", false}}}));
  // The update check answers later.
  ASSERT_TRUE(waitFor([&] { return !page_->current("update").is_null(); }));
  EXPECT_EQ(page_->current("update")["version"], "9.0.0");
  // The version is set through a static function and would outlive this test, so it is put back to
  // empty for the tests that follow.
  library::VerdelUpdateChecker::setRunningVersion("");
  // Skipped: nothing selected.
  EXPECT_EQ(c.modelName(), "");
  EXPECT_TRUE(c.config().model_dir.empty());
}

// A stored value of the wrong kind reaches the page as an empty object, never as the string
// itself, so the page can read keys from it without checking its type.
TEST_F(ControllerState, PagePreferencesThatAreNotADictionaryReadAsEmpty) {
  settings_->set_string("Tamboril_UiPrefs", "broken");
  TamborilController& c = make({}, {"tamboril", "--skip_model_load"});
  c.uiDidBecomeReady();
  EXPECT_EQ(page_->current("uiPrefs"), json::object());
}

TEST_F(ControllerState, AutomaticModelChoice) {
  struct Row {
    const char* name;
    std::vector<std::string> local;
    std::string remembered;
    std::string launch_dir;
    std::vector<std::string> arguments;
    std::string chosen;  // "" for none
  };
  // The rows fix the order of choice: a command-line folder first, then the remembered name if it
  // is still among the local models, then the first local one. The skip flag turns the choice off.
  // It is accepted with one or two dashes and with =true or =false, a later --noskip_model_load
  // overrides it, and after a bare -- it is no longer read as a flag.
  const Row rows[] = {
      {"first local", {"zentra3_a", "zentra3_b"}, "", "", {"tamboril"}, "zentra3_a"},
      {"remembered", {"zentra3_a", "zentra3_b"}, "zentra3_b", "", {"tamboril"}, "zentra3_b"},
      {"remembered gone", {"zentra3_a", "zentra3_b"}, "zentra3_c", "", {"tamboril"}, "zentra3_a"},
      {"command line wins",
       {"zentra3_a", "zentra3_b"},
       "zentra3_a",
       "/elsewhere/zentra3_b/",
       {"tamboril"},
       "zentra3_b"},
      {"no model", {}, "", "", {"tamboril"}, ""},
      {"skip", {"zentra3_a"}, "", "", {"tamboril", "--skip_model_load"}, ""},
      {"skip =true", {"zentra3_a"}, "", "", {"tamboril", "--skip_model_load=true"}, ""},
      {"skip single dash", {"zentra3_a"}, "", "", {"tamboril", "-skip_model_load"}, ""},
      {"skip =false", {"zentra3_a"}, "", "", {"tamboril", "--skip_model_load=false"}, "zentra3_a"},
      {"noskip", {"zentra3_a"}, "", "", {"tamboril", "--skip_model_load", "--noskip_model_load"}, "zentra3_a"},
      {"after --", {"zentra3_a"}, "", "", {"tamboril", "--", "--skip_model_load"}, "zentra3_a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Models made for the previous row would otherwise still count as local.
    std::filesystem::remove_all(models_);
    for (const auto& name : row.local) fakeModel(name);
    if (row.remembered.empty()) {
      // An earlier row may have left a name in the settings, so it has to be removed for this row
      // to start with nothing remembered.
      settings_->remove("Tamboril_ModelName");
    } else {
      settings_->set_string("Tamboril_ModelName", row.remembered);
    }
    TamborilLaunchOptions launch;
    launch.model_dir = row.launch_dir;
    TamborilController& c = make(launch, row.arguments);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    c.uiDidBecomeReady();
    EXPECT_EQ(c.modelName(), row.chosen);
    // Checked straight after the page is ready: a choice starts the load and returns before it has
    // finished, so loading is still true exactly when a model was chosen.
    EXPECT_EQ(c.isLoading(), !row.chosen.empty());
    // Singles out the command-line row. The "remembered" row also ends with zentra3_b, but has no
    // launch folder.
    if (row.chosen == "zentra3_b" && !row.launch_dir.empty()) {
      EXPECT_EQ(c.config().model_dir, row.launch_dir);
      EXPECT_EQ(settings_->get_string("Tamboril_ModelName"), row.remembered);  // not written
      // The launch model's name is already among the local ones, so it is not listed twice and the
      // order stays as it was.
      EXPECT_EQ(page_->current("localModels"), json({"zentra3_a", "zentra3_b"}));
    }
    // The load has to end before the output capture is closed and before the next row deletes the
    // model folder.
    ASSERT_TRUE(waitIdle());
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(ControllerState, APageReloadRepeatsThePushesButDoesNotSelectAgain) {
  fakeModel("zentra3_a");
  TamborilController& c = make();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  c.uiDidBecomeReady();
  // Lets the first load end, so that a true isLoading() after the second call could only come from
  // a new selection.
  ASSERT_TRUE(waitIdle());
  page_->clear();
  c.uiDidBecomeReady();
  EXPECT_FALSE(c.isLoading());
  // With no selection on the reload there is no timeline reset, while paramSpecs is sent again
  // because the reloaded page has lost it.
  EXPECT_TRUE(page_->events("timelineReset").empty());
  EXPECT_FALSE(page_->stateValues("paramSpecs").empty());
  ASSERT_TRUE(waitIdle());
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ControllerState, LaunchModelFolderNameIsItsLastComponentAndHeadsTheList) {
  TamborilLaunchOptions launch;
  // Trailing slashes are ignored; taking the text after the last slash would give an empty name.
  // The folder does not exist, and its name is still listed first.
  launch.model_dir = "/a/b/zentra3_x//";
  TamborilController& c = make(launch, {"tamboril", "--skip_model_load"});
  EXPECT_EQ(c.launchModelName(), "zentra3_x");
  // Added after the controller was built: sendModelList() reads the folder when called, so the new
  // model shows up.
  fakeModel("zentra3_a");
  c.sendModelList();
  EXPECT_EQ(page_->current("localModels"), json({"zentra3_x", "zentra3_a"}));
}

TEST_F(ControllerState, CommandLineValuesGoIntoParametersAndConfiguration) {
  TamborilLaunchOptions launch;
  launch.temperature = 1.7f;
  launch.top_k = 2000;
  launch.cfg_tonalis = 2.0f;
  launch.cfg_audio = 0.3f;
  launch.virtual_capacity = 9600;
  launch.loopback_gain = 0.5f;
  launch.loopback_tokens = true;
  launch.input_file = "/music/in.wav";
  launch.audio_encoder_path = "/enc/e.mlxfn";
  settings_->set_string("Quillon_CustomResourcesPath", base_ / "res");
  TamborilController& c = make(launch);
  const json s = c.slowState();
  // 1.7f widened to double is about 1.70000005, so this exact match requires the state to carry
  // the short decimal value. The same goes for 0.3 below.
  EXPECT_EQ(s["params"]["0"], 1.7);
  // The requested 2000 is clamped to the parameter's upper limit of 1024.
  EXPECT_EQ(s["params"]["1"], 1024);
  EXPECT_EQ(s["params"]["3"], 2.0);
  EXPECT_EQ(s["params"]["49"], 0.3);
  EXPECT_EQ(s["settings"]["virtualCapacity"], 9600);
  EXPECT_EQ(s["settings"]["loopbackGain"], 0.5);
  EXPECT_EQ(s["settings"]["loopbackTokens"], true);
  EXPECT_EQ(s["settings"]["inputFile"], "/music/in.wav");
  // A custom resources folder is set as well, yet the encoder path given at launch wins over the
  // one that folder would supply.
  EXPECT_EQ(c.config().audio_encoder_path, "/enc/e.mlxfn");
  EXPECT_EQ(c.config().resources_dir, base_ / "res");
  // File input: its own pair, an offset of 6 that is not an estimate.
  EXPECT_EQ(c.ioOffsetKey(), "file|speakers");
  EXPECT_EQ(processor().io_offset_frames_.load(), 6.0f);
  EXPECT_FALSE(c.ioOffsetEstimated());

  // Without a command-line encoder the resources folder names it.
  settings_->remove("Quillon_CustomResourcesPath");
  TamborilController& d = make();
  EXPECT_EQ(d.config().resources_dir, base_ / "vh/quillon-v3/resources");
  EXPECT_EQ(d.config().audio_encoder_path, base_ / "vh/quillon-v3/resources/sondrel/sondrel_encoder_step.mlxfn");
  // Moving the resources folder derives the encoder path again, so the two stay in step.
  d.useResourcesAt("/other");
  EXPECT_EQ(d.config().audio_encoder_path, "/other/sondrel/sondrel_encoder_step.mlxfn");
}

TEST_F(ControllerState, CommandLineOffsetHoldsForThisRunAndIsNeverSaved) {
  settings_->set_dictionary("Tamboril_IoOffsetsByDevices", json{{"mic|speakers", 2.0}});
  TamborilLaunchOptions launch;
  launch.io_offset_frames = 3.3f;
  TamborilController& c = make(launch, {"tamboril", "--skip_model_load"});
  // The launch value of 3.3 beats the saved 2.0 for the same pair, and counts as known rather than
  // estimated.
  EXPECT_EQ(processor().io_offset_frames_.load(), 3.3f);
  EXPECT_FALSE(c.ioOffsetEstimated());
  EXPECT_EQ(settings_->get_dictionary("Tamboril_IoOffsetsByDevices"), (json{{"mic|speakers", 2.0}}));
  // Not a recalled offset.
  c.uiDidBecomeReady();
  EXPECT_TRUE(page_->events("ioOffsetRecalled").empty());
  // A reload of the same pair keeps it; another pair has its own.
  c.loadIoOffset();
  EXPECT_EQ(processor().io_offset_frames_.load(), 3.3f);
  // Output 4 makes a different pair with nothing saved, so its offset is an estimate. Going back
  // to output 2 must restore 3.3, not the stored 2.0: the launch value belongs to the pair it
  // started with.
  c.chooseOutputDevice(4);
  EXPECT_TRUE(c.ioOffsetEstimated());
  c.chooseOutputDevice(2);
  EXPECT_EQ(processor().io_offset_frames_.load(), 3.3f);
  // Setting the offset by hand ends it.
  c.applyParam(51, 1.25f);
  c.chooseOutputDevice(4);
  c.chooseOutputDevice(2);
  EXPECT_EQ(processor().io_offset_frames_.load(), 1.25f);
  EXPECT_EQ(settings_->get_dictionary("Tamboril_IoOffsetsByDevices"), (json{{"mic|speakers", 1.25}}));
}

TEST_F(ControllerState, CommandLineOffsetWithAFileInputIsApplied) {
  TamborilLaunchOptions launch;
  launch.io_offset_frames = 9.0f;
  launch.input_file = "/music/in.wav";
  make(launch);
  EXPECT_EQ(processor().io_offset_frames_.load(), 6.0f);  // clamped
  // The clamped 6.0 equals the usual offset for file input, so the first run alone cannot show
  // that the launch value was used. 2.5 lies inside the range and does.
  launch.io_offset_frames = 2.5f;
  make(launch);
  EXPECT_EQ(processor().io_offset_frames_.load(), 2.5f);
  // Neither run with a file input stores an offset.
  EXPECT_FALSE(settings_->has("Tamboril_IoOffsetsByDevices"));
}

TEST_F(ControllerState, SavedOffsetsOutsideTheRangeAreClampedAndNonFiniteOnesIgnored) {
  struct Row {
    const char* stored;  // JSON text of the saved value
    float expected;
    bool estimated;
  };
  // Both figures work out at 48 frames per millisecond: (448 + 512) / 48 = 20 and 1296 / 48 = 27.
  // Fixed latencies keep the estimate at 1.0 for the rows that fall back to it.
  backend_->input_latency_frames = 448;    // 20 ms with the 512-frame buffer
  backend_->output_latency_frames = 1296;  // 27 ms
  // Numbers are clamped to 0 to 6 and still count as saved, so 1e9 gives 6 and -3 gives 0. A
  // string, even one holding a digit, and null are not numbers and leave the estimate in place.
  const Row rows[] = {
      {"2.5", 2.5f, false}, {"1e9", 6.0f, false}, {"-3", 0.0f, false}, {"\"2\"", 1.0f, true}, {"null", 1.0f, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    // The controller goes first, before the settings object it was built with is replaced.
    controller_.reset();
    writeText(base_ / "settings.json",
              std::string(R"({"Tamboril_IoOffsetsByDevices": {"mic|speakers": )") + row.stored + "}}");
    settings_ = std::make_unique<platform::Settings>(base_ / "settings.json");
    // The library context is handed a plain pointer, and the assignment above destroyed the
    // previous object, so it has to be pointed at the new one before make().
    library::LibraryContext::setSettings(settings_.get());
    TamborilController& c = make();
    EXPECT_EQ(processor().io_offset_frames_.load(), row.expected);
    EXPECT_EQ(c.ioOffsetEstimated(), row.estimated);
  }
  // A file cannot hold an infinity, but the settings in memory can.
  settings_->set_dictionary("Tamboril_IoOffsetsByDevices",
                            json{{"mic|speakers", std::numeric_limits<double>::infinity()}});
  TamborilController& c = make();
  // Infinity is treated as no saved value and gives the estimate of 1.0; clamping it would have
  // given 6.0.
  EXPECT_EQ(processor().io_offset_frames_.load(), 1.0f);
  EXPECT_TRUE(c.ioOffsetEstimated());
}

// isPlaying() reports what the user asked for, not whether sound is running. With no model the
// processor stays paused and App Nap is not held off.
TEST_F(ControllerState, PlayWithoutAModelOnlyRecordsTheWish) {
  TamborilController& c = make();
  c.setPlaying(true);
  EXPECT_TRUE(c.isPlaying());
  EXPECT_TRUE(processor().paused_.load());
  EXPECT_FALSE(c.appNapHeld());
  c.setPlaying(false);
  EXPECT_FALSE(c.isPlaying());
}

TEST_F(ControllerState, DevDrawerEventAndShutdownOnce) {
  TamborilController& c = make();
  c.toggleDevDrawer();
  EXPECT_EQ(page_->events("toggleDevDrawer"), std::vector<json>{json(nullptr)});
  c.shutdown();
  EXPECT_TRUE(c.isShutDown());
  EXPECT_FALSE(processor().running_.load());
  // A second call must do no harm, since shutdown may be requested more than once.
  c.shutdown();
  // Nothing more reaches the processor after shutdown.
  post({{"type", "param"}, {"index", 0}, {"value", 2.0}});
  // Index 0 is the temperature. It keeps its starting value of 1.0 instead of the posted 2.0.
  EXPECT_EQ(processor().temperature_.load(), 1.0f);
}

}  // namespace
}  // namespace tamboril::app
