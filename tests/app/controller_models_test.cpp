// Model selection, the signature pre-read and the processor restart, with
// the real processor and the stand-in models: loads on the worker pool,
// a restart asked for while another runs (merged, never lost), failures and
// their error kinds, the play state re-applied, frames from the inference
// thread, and shutdown during a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <thread>

#include "app/signature_preread.h"
#include "audio/audio_io.h"
#include "controller_test_support.h"
#include "controller_with_model.h"
#include "processor/processor_test_support.h"

namespace tamboril::app {
namespace {

using nlohmann::json;
using testing::ControllerFixture;
using testing::writeText;
namespace fs = std::filesystem;

// ---- The pre-read on hand-made headers --------------------------------------

std::string header(std::uint64_t n, const std::string& body) {
  // Writes n as eight bytes, least significant first, the length field that opens a safetensors
  // file. n is given apart from the body so that a row can claim a length that is not the real
  // one; 26 becomes 0x1a and seven zero bytes.
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return bytes + body;
}

TEST(ControllerSignaturePreread, HeaderBounds) {
  tamboril::testing::TempDir dir;
  const std::string meta = R"({"__metadata__":{"k":"v"}})";
  struct Row {
    const char* name;
    std::string bytes;
    bool found;
  };
  // The real header is 26 bytes long, so the cut row claims 25 and loses the closing brace, and
  // the over-long row claims 36. The huge length is 2^64 - 1: adding 8 to it in 64 bits would wrap
  // to 7 and look as if it fitted. The short field needs its explicit count of 3, since a plain C
  // string would end at the first zero byte.
  const Row rows[] = {
      {"valid", header(meta.size(), meta), true},
      {"tensor data after the header", header(meta.size(), meta) + std::string(100, '\x01'), true},
      {"short length field", std::string("\x05\x00\x00", 3), false},
      {"length 0", header(0, meta), false},
      {"length 2^26", header(67108864, meta), false},
      {"length 2^26 - 1, file short", header(67108863, meta), false},
      {"huge length", header(~0ull, meta), false},
      {"cut header", header(meta.size() - 1, meta), false},
      {"longer than the file", header(meta.size() + 10, meta), false},
      {"not JSON", header(10, "not json!!"), false},
      {"array", header(5, "[1,2]"), false},
      {"no metadata", header(7, R"({"a":1})"), false},
      {"metadata not an object", header(20, R"({"__metadata__":"x"})"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeText(dir / "s.safetensors", row.bytes);
    const auto metadata = readStateFileMetadata(dir / "s.safetensors");
    EXPECT_EQ(metadata.has_value(), row.found);
    if (metadata) {
      EXPECT_EQ(*metadata, (json{{"k", "v"}}));
    }
  }
  // A file that is not there gives an empty result, just as a bad header does.
  EXPECT_FALSE(readStateFileMetadata(dir / "missing.safetensors"));
  EXPECT_EQ(stateFileForFunction("/m/zentra3_a/model.mlxfn"), "/m/zentra3_a/model_state.safetensors");
}

TEST(ControllerSignaturePreread, SwitchesFromTheSignatureKeys) {
  // The first flag is the function's result, the others are the switches afterwards. Negative
  // inputs above 0 turn has_cfg on; with none, float scales above 0 turn distilled on, so "0" and
  // "1" give distilled alone. "x" counts as 0. Of the two condition sizes tried, 21 turns role
  // conditioning on and 20 does not.
  struct Row {
    json metadata;
    bool applied, has_cfg, distilled, dad_alpha, role_conditioning, loopback_tokens;
  };
  // Both keys must be present for the switches to be applied. The values are json so that a row
  // can give text, as safetensors metadata does, or plain numbers.
  auto sig = [](json m, json o) {
    return json{{"signature_num_negative_inputs", m}, {"signature_num_float_scales", o}};
  };
  auto with = [](json base, const char* key, json value) {
    base[key] = value;
    return base;
  };
  // Starting from has_cfg true, loopback_tokens true, the rest false.
  const Row rows[] = {
      {sig("2", "0"), true, true, false, false, false, false},
      {sig("0", "1"), true, false, true, false, false, false},
      {sig("0", "0"), true, false, false, false, false, false},
      {sig(2, 3), true, true, false, false, false, false},  // numbers taken too
      {sig("x", "2"), true, false, true, false, false, false},
      {with(sig("2", "2"), "signature_has_dad_alpha", "true"), true, true, false, true, false, false},
      {with(sig("2", "2"), "signature_has_dad_alpha", "TRUE"), true, true, false, false, false, false},
      {with(sig("2", "2"), "signature_cond_size", "21"), true, true, false, false, true, false},
      {with(sig("2", "2"), "signature_cond_size", "20"), true, true, false, false, false, false},
      {with(sig("2", "2"), "output_tokens", "true"), true, true, false, false, false, true},
      {with(sig("2", "2"), "output_tokens", "false"), true, true, false, false, false, false},
      {json{{"signature_num_negative_inputs", "2"}}, false, true, false, false, false, true},
      {json{{"signature_num_float_scales", "2"}}, false, true, false, false, false, true},
      {json::object(), false, true, false, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.metadata.dump());
    // loopback_tokens starts on so that a row can show it being cleared; it stays on just where
    // output_tokens is "true" or nothing was applied.
    ProcessorConfig config;
    config.loopback_tokens = true;
    EXPECT_EQ(applySignatureSwitches(row.metadata, config), row.applied);
    EXPECT_EQ(config.has_cfg, row.has_cfg);
    EXPECT_EQ(config.distilled, row.distilled);
    EXPECT_EQ(config.dad_alpha, row.dad_alpha);
    EXPECT_EQ(config.role_conditioning, row.role_conditioning);
    EXPECT_EQ(config.loopback_tokens, row.loopback_tokens);
  }
  // Output tokens never turn loopback tokens on.
  ProcessorConfig off;
  applySignatureSwitches(with(sig("2", "2"), "output_tokens", "true"), off);
  EXPECT_FALSE(off.loopback_tokens);
}

// ---- Restarts with the real processor ----------------------------------------

class ControllerModels : public testing::ControllerWithModel {
 protected:
  // launch_ is read here, so a test must fill it in before calling this. The first slow state
  // gives the page a base against which later changes are seen.
  TamborilController& start(std::vector<std::string> arguments = {"tamboril"}) {
    TamborilController& c = make(launch_, std::move(arguments));
    c.sendSlowState();
    return c;
  }
};

TEST_F(ControllerModels, MissingModelIsAModelErrorWithoutARestart) {
  TamborilController& c = start();
  post({{"type", "selectModel"}, {"name", "zentra3_gone"}});
  EXPECT_EQ(c.errors(), (json{{"model", "Couldn't load zentra3_gone: its files are missing or incomplete."}}));
  EXPECT_EQ(page_->current("errors"), c.errors());
  EXPECT_FALSE(c.isLoading());
  // A restart sends its timeline reset from the main queue, so without running the queue first the
  // empty event list below would prove nothing.
  queue_->drain();
  EXPECT_TRUE(page_->events("timelineReset").empty());
  EXPECT_FALSE(settings_->has("Tamboril_ModelName"));
  EXPECT_EQ(c.modelName(), "");
}

TEST_F(ControllerModels, SelectedModelLoadsPrimesAndPlays) {
  model("zentra3_a");
  TamborilController& c = start();
  post({{"type", "selectModel"}, {"name", "zentra3_a"}});
  EXPECT_TRUE(c.isLoading());
  EXPECT_EQ(page_->current("isLoading"), true);
  EXPECT_TRUE(page_->events("timelineReset").empty());  // queued behind the current work
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(page_->events("timelineReset").size(), 1u);
  EXPECT_TRUE(c.isInitialized());
  EXPECT_EQ(c.errors(), json::object());
  EXPECT_TRUE(processor().running_.load());
  // After a load the processor is running but paused; play then lifts the pause, as the toggles
  // below show.
  EXPECT_TRUE(processor().paused_.load());
  EXPECT_EQ(processor().config_.model_dir, models_ + "/zentra3_a");
  EXPECT_EQ(settings_->get_string("Tamboril_ModelName"), "zentra3_a");

  c.tick();
  const json s = page_->slowStates().back();
  EXPECT_EQ(s["isLoading"], false);
  EXPECT_EQ(s["settings"]["modelName"], "zentra3_a");
  EXPECT_EQ(s["capabilities"]["hasCfg"], true);
  EXPECT_EQ(s["capabilities"]["supportsTokenOutput"], true);
  EXPECT_EQ(s["capabilities"]["logitGuidance"], false);
  // The model has no logit guidance: the classic mirror takes over.
  EXPECT_EQ(s["mirrorGuided"], false);
  EXPECT_EQ(s["quarnTokens"].size(), 12u);

  post({{"type", "togglePlay"}});
  EXPECT_FALSE(processor().paused_.load());
  EXPECT_TRUE(c.appNapHeld());
  EXPECT_TRUE(c.audioIO().isOutputRunning());
  post({{"type", "togglePlay"}});
  EXPECT_TRUE(processor().paused_.load());
  EXPECT_FALSE(c.appNapHeld());
}

TEST_F(ControllerModels, CommandLineFolderWinsOverAModelOfTheSameName) {
  // The folder given on the command line holds a working model, and the one of the same name in
  // the models folder a broken file, so a successful start shows which of them was loaded.
  fs::create_directories(base_ / "cli");
  fs::copy(fixtures_->file("sine"), base_ / "cli/zentra3_a", fs::copy_options::recursive);
  writeText(models_ + "/zentra3_a/model.mlxfn", "not a function");
  launch_.model_dir = base_ / "cli/zentra3_a";
  TamborilController& c = start();
  post({{"type", "selectModel"}, {"name", "zentra3_a"}});
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(c.config().model_dir, base_ / "cli/zentra3_a");
  EXPECT_TRUE(c.isInitialized());
  EXPECT_EQ(c.errors(), json::object());
  // A model taken from the command line's folder is not stored as the chosen model, unlike one
  // selected from the models folder.
  EXPECT_FALSE(settings_->has("Tamboril_ModelName"));
}

TEST_F(ControllerModels, SecondSelectionWhileLoadingEndsWithTheSecondModelRunning) {
  model("zentra3_a");
  model("zentra3_b");
  TamborilController& c = start();
  post({{"type", "selectModel"}, {"name", "zentra3_a"}});
  ASSERT_TRUE(c.isLoading());
  post({{"type", "selectModel"}, {"name", "zentra3_b"}});
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(processor().config_.model_dir, models_ + "/zentra3_b");
  EXPECT_TRUE(processor().running_.load());
  EXPECT_EQ(c.modelName(), "zentra3_b");
  EXPECT_EQ(settings_->get_string("Tamboril_ModelName"), "zentra3_b");
  // One reset for each restart: the selection made during the load leads to a second restart and
  // is not lost.
  EXPECT_EQ(page_->events("timelineReset").size(), 2u);
  c.tick();
  EXPECT_EQ(page_->current("settings")["modelName"], "zentra3_b");
  EXPECT_EQ(page_->current("isLoading"), false);
}

TEST_F(ControllerModels, CompletionsAskedForWhileLoadingRunAfterTheMergedRestart) {
  model("zentra3_a");
  TamborilController& c = start();
  c.selectModel("zentra3_a");
  int completions = 0;
  // Both calls arrive during the load and share one later restart. That gives two timeline resets
  // in all, one for the selection and one for the pair, while both completions still run.
  c.resetModelThen([&] { ++completions; });
  c.resetModelThen([&] { ++completions; });
  EXPECT_EQ(completions, 0);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(page_->events("timelineReset").size(), 2u);
  // A restart without a model or without re-initialising keeps the model.
  c.resetModelThen([&] { ++completions; });
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(completions, 3);
  EXPECT_EQ(processor().config_.model_dir, models_ + "/zentra3_a");
}

TEST_F(ControllerModels, FailedInitLeavesTheErrorAndResetModelInitialisesAgain) {
  writeText(models_ + "/zentra3_bad/model.mlxfn", "not a function");
  TamborilController& c = start();
  post({{"type", "selectModel"}, {"name", "zentra3_bad"}});
  ASSERT_TRUE(waitIdle());
  ASSERT_TRUE(c.errors().contains("model"));
  // rfind with position 0 tests for a prefix. The text after the colon depends on how the load
  // failed, so just the start is compared.
  EXPECT_EQ(c.errors()["model"].get<std::string>().rfind("Couldn't load zentra3_bad: ", 0), 0u) << c.errors()["model"];
  EXPECT_FALSE(c.isInitialized());
  EXPECT_FALSE(c.isLoading());
  EXPECT_FALSE(processor().running_.load());

  // The files are mended; "resetModel" re-initialises since the last init failed.
  model("zentra3_bad");
  // The message gives no name, so this also shows that the folder of the failed selection is kept
  // and tried again.
  post({{"type", "resetModel"}});
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(c.isInitialized());
  EXPECT_EQ(c.errors(), json::object());
  EXPECT_TRUE(processor().running_.load());
}

TEST_F(ControllerModels, InputFileThatCannotBeOpenedIsAnInputFileError) {
  model("zentra3_a");
  launch_.input_file = base_ / "missing.wav";
  TamborilController& c = start();
  c.selectModel("zentra3_a");
  ASSERT_TRUE(waitIdle());
  // Comparing the whole object shows that the error is filed under inputFile and that no model
  // error is added beside it.
  EXPECT_EQ(c.errors(), (json{{"inputFile", "Couldn't open that audio file."}}));
  EXPECT_FALSE(c.isInitialized());
}

TEST_F(ControllerModels, PlayAskedForDuringALoadStartsWhenItEnds) {
  model("zentra3_a");
  TamborilController& c = start();
  c.setPlaying(true);
  c.selectModel("zentra3_a");
  EXPECT_FALSE(c.isPlaying());  // a model load stops play
  // The wish to play is recorded during the load but not yet acted on: appNapHeld stays false
  // until the load ends and the pause is lifted.
  c.setPlaying(true);
  EXPECT_TRUE(c.isPlaying());
  EXPECT_FALSE(c.appNapHeld());
  // While loading: frames are dropped and the countdown does not count.
  c.tick();
  // A second passes on the test's clock between two ticks, yet the countdown must still stand at
  // its full 10.
  now_ += 1.0;
  c.tick();
  EXPECT_EQ(c.silenceRemaining(), 10.0);
  c.sendFrameWithPeaks({}, 1.0f, {}, {});
  EXPECT_TRUE(page_->events("frame").empty());
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(processor().paused_.load());
  EXPECT_TRUE(c.appNapHeld());
}

TEST_F(ControllerModels, SignatureSwitchesAndCommandLineOverridesReachTheConfiguration) {
  model("zentra3_dad", "dad");
  model("zentra3_role", "cond21");
  model("zentra3_notokens", "no_tokens");
  model("zentra3_a");
  // Set before start() so that it is in place when a signature is read; it must win over what the
  // signature says about has_cfg.
  launch_.cfg = false;
  TamborilController& c = start();
  post({{"type", "setSettings"}, {"loopbackTokens", true}});
  EXPECT_TRUE(c.config().loopback_tokens);
  // The switches are checked straight after each selection, before waiting: the signature is read
  // in the call itself, ahead of the load on the worker pool. Each wait then keeps the next
  // selection from falling into a running restart.
  c.selectModel("zentra3_dad");
  EXPECT_TRUE(c.config().dad_alpha);
  EXPECT_FALSE(c.config().has_cfg);         // the command line's cfg=false
  EXPECT_TRUE(c.config().loopback_tokens);  // the model has token output
  ASSERT_TRUE(waitIdle());
  c.selectModel("zentra3_role");
  // The switches are written anew for each model, so dad_alpha from the previous one does not
  // linger.
  EXPECT_TRUE(c.config().role_conditioning);
  EXPECT_FALSE(c.config().dad_alpha);
  ASSERT_TRUE(waitIdle());
  c.selectModel("zentra3_notokens");
  EXPECT_FALSE(c.config().loopback_tokens);
  ASSERT_TRUE(waitIdle());
  c.selectModel("zentra3_a");
  EXPECT_FALSE(c.config().loopback_tokens);  // stays off until settings turn it on
  ASSERT_TRUE(waitIdle());
}

TEST_F(ControllerModels, ModelWithoutMetadataKeepsTheSwitchesAndSaysSo) {
  model("zentra3_plain", "no_metadata");
  TamborilController& c = start();
  ::testing::internal::CaptureStderr();
  // stderr is captured around this call alone, so the line must be logged before selectModel
  // returns.
  c.selectModel("zentra3_plain");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[tamboril] No signature metadata in " + models_ +
                     "/zentra3_plain/model_state.safetensors; using default model config."),
            std::string::npos)
      << log;
  EXPECT_TRUE(c.config().has_cfg);
  ASSERT_TRUE(waitIdle());
}

TEST_F(ControllerModels, MapperChoiceIsSetAgainOnTheFreshEngine) {
  model("zentra3_a");
  TamborilController& c = start();
  c.selectModel("zentra3_a");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(c.paramsState()["65"], 0);  // the engine's own default
  c.applyParam(65, 1);
  // A fresh engine starts with 0 at address 65, as seen above, so the 1 read afterwards must have
  // been set again by the controller.
  post({{"type", "setSettings"}, {"loopbackGain", 1.0}});  // a re-initialising restart
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(c.paramsState()["65"], 1);
}

TEST_F(ControllerModels, FramesFromTheInferenceThreadReachThePage) {
  model("zentra3_a");
  TamborilController& c = start();
  c.selectModel("zentra3_a");
  ASSERT_TRUE(waitIdle());
  post({{"type", "togglePlay"}});
  // Asserted before the thread starts, because the thread calls through this pointer without
  // checking it.
  ASSERT_NE(backend_->output, nullptr);
  // The output device's thread: pulls 40 ms at a time at about real time.
  std::atomic<bool> stop{false};
  std::thread device([&] {
    // 1920 frames in 40 ms is 48000 frames a second.
    std::vector<float> left(1920), right(1920);
    while (!stop.load()) {
      backend_->output->render(left.data(), right.data(), 1920, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  // The result is kept and asserted after the join. An assertion that returned from here would
  // destroy a joinable std::thread, which ends the program.
  const bool enough = waitFor([&] { return page_->events("frame").size() >= 10; }, 30000);
  post({{"type", "togglePlay"}});
  stop = true;
  device.join();
  ASSERT_TRUE(enough);
  for (const json& frame : page_->events("frame")) {
    EXPECT_EQ(frame.size(), 15u);
    EXPECT_EQ(frame["waveOut"].size(), 16u);
  }
  EXPECT_TRUE(page_->current("inputLevels").is_object());
  EXPECT_TRUE(c.isPlaying() == false);
}

TEST_F(ControllerModels, ShutdownWaitsForARunningRestart) {
  model("zentra3_a");
  TamborilController& c = start();
  c.selectModel("zentra3_a");
  ASSERT_TRUE(c.isLoading());
  // The processor outlives the controller, so its state can still be examined once the controller
  // is gone.
  controller_.reset();  // shutdown, then destruction, while init runs
  // Nothing of the restart is left to run: the processor stays stopped.
  background_.wait_idle();
  EXPECT_FALSE(processor().running_.load());
  // A callback left in place could call into the destroyed controller, so shutdown must empty it.
  EXPECT_FALSE(processor().ui_update_cb_);
}

}  // namespace
}  // namespace tamboril::app
