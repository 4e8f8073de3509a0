// Audio prompts, the input file, demos and the exports, through the
// controller with dialogs that the test answers: the export's base name and
// its free file name, the save folder it remembers, input changes (order,
// play state, the offset's pair, a file that cannot be opened), demos found
// by their stem, prompts that cannot be decoded, and prompts picked in quick
// succession taking effect in the order picked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "app/export_names.h"
#include "app/file_panels.h"
#include "app/prompt_picks.h"
#include "audio/tamboril_calibration.h"
#include "controller_with_model.h"

namespace tamboril::app {
namespace {

using nlohmann::json;
using testing::ControllerWithModel;
using testing::writeText;
using testing::writeTone;
namespace fs = std::filesystem;

// Dialogs that record what they were asked; the test answers (or not) by
// calling the completion, on its own thread as the main thread.
class RecordingPanels : public FilePanels {
 public:
  struct Call {
    std::string kind;  // "open" or "save"
    std::string text;  // the open dialog's message, the save dialog's default name
    std::string extension;
    std::string folder;
    Completion completion;
  };
  void openAudioFile(const std::string& message, Completion completion) override {
    calls.push_back({"open", message, "", "", std::move(completion)});
  }
  void saveFile(const std::string& default_name, const std::string& extension, const std::string& start_folder,
                Completion completion) override {
    calls.push_back({"save", default_name, extension, start_folder, std::move(completion)});
  }
  // Answers the last dialog with `path`.
  void answer(const std::string& path) {
    ASSERT_FALSE(calls.empty());
    calls.back().completion(path);
  }
  std::vector<Call> calls;
};

// ---- The export's names -----------------------------------------------------

TEST(ExportNames, BaseNameTable) {
  const std::string a60 = std::string(10, 'a') + " " + std::string(24, 'b') + " " + std::string(24, 'c');
  ASSERT_EQ(a60.size(), 60u);
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"separators become single spaces", "Drum/Bass: Live", "Drum Bass  Live"},
      {"line breaks and tabs too", "a\nb\rc\td", "a b c d"},
      {"60 characters, spaces at 10 and 35: cut before the later", a60, a60.substr(0, 35)},
      {"50 characters without a space: the first 40", std::string(50, 'x'), std::string(40, 'x')},
      {"a space just past the first 40 does not count", std::string(40, 'x') + " yy", std::string(40, 'x')},
      {"a space at 39", std::string(39, 'x') + " yyyy", std::string(39, 'x')},
      {"exactly 40 is kept whole", std::string(40, 'x'), std::string(40, 'x')},
      {"dots and white space trimmed at both ends", " \t..Name.. \xC2\xA0", "Name"},
      {"other space separators too", "\xE3\x80\x80Name\xE2\x80\x83", "Name"},
      {"a line separator is not white space", "\xE2\x80\xA8Name", "\xE2\x80\xA8Name"},
      {"nothing is trimmed after the cut", std::string(20, 'x') + ".  " + std::string(30, 'y'),
       std::string(20, 'x') + ". "},
      {"only dots and spaces", " . .. ", "Tamboril"},
      {"empty", "", "Tamboril"},
      {"an emoji across the 40th unit stays out whole", std::string(39, 'x') + grin + "yyyy", std::string(39, 'x')},
      {"an emoji that ends at unit 40 stays in", std::string(38, 'x') + grin + "yyyy", std::string(38, 'x') + grin},
      {"two-byte characters count one unit each", std::string(38, 'x') + "\xC3\xA9\xC3\xA9zz",
       std::string(38, 'x') + "\xC3\xA9\xC3\xA9"},
      {"bytes that are not UTF-8", "ab\xFF", "ab\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = exportBaseName(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(g_utf8_validate(got.data(), static_cast<gssize>(got.size()), nullptr));
  }
}

TEST(ExportNames, FirstFreeFileName) {
  tamboril::testing::TempDir dir;
  EXPECT_EQ(freeExportFileName(dir.path(), "Tamboril"), "Tamboril.wav");
  writeText(dir / "Tamboril.wav", "");
  EXPECT_EQ(freeExportFileName(dir.path(), "Tamboril"), "Tamboril 2.wav");
  writeText(dir / "Tamboril 2.wav", "");
  EXPECT_EQ(freeExportFileName(dir.path(), "Tamboril"), "Tamboril 3.wav");
  // A folder or a dangling link takes its name as well.
  fs::create_directory(dir / "Tamboril 3.wav");
  fs::create_symlink(dir / "gone", dir / "Tamboril 4.wav");
  EXPECT_EQ(freeExportFileName(dir.path(), "Tamboril"), "Tamboril 5.wav");
  EXPECT_EQ(freeExportFileName(dir / "missing", "Take"), "Take.wav");
}

// ---- Prompts picked one after another ---------------------------------------------

TEST(PromptPicksOrder, OnlyTheLatestSettledPickInPickOrderApplies) {
  struct Case {
    const char* name;
    int picks;
    std::vector<std::pair<int, bool>> settles;  // (pick, decoded)
    std::vector<std::vector<int>> applied_after_each;
  };
  const Case cases[] = {
      {"in order", 2, {{1, true}, {2, true}}, {{1}, {1, 2}}},
      {"newer first: waits, then only the newer", 2, {{2, true}, {1, true}}, {{}, {2}}},
      {"newer cannot be read: the older still applies", 2, {{2, false}, {1, true}}, {{}, {1}}},
      {"older cannot be read", 2, {{1, false}, {2, true}}, {{}, {2}}},
      {"three, middle first", 3, {{2, true}, {3, true}, {1, true}}, {{}, {}, {3}}},
      {"three, oldest then newest", 3, {{1, true}, {3, true}, {2, false}}, {{1}, {1}, {1, 3}}},
      {"settled twice", 1, {{1, true}, {1, true}}, {{1}, {1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptPicks picks;
    std::vector<std::uint64_t> numbers;
    for (int i = 0; i < c.picks; ++i) numbers.push_back(picks.pick());
    std::vector<int> applied;
    for (size_t i = 0; i < c.settles.size(); ++i) {
      const auto [pick, ok] = c.settles[i];
      std::optional<PromptPicks::Decoded> decoded;
      if (ok) decoded = PromptPicks::Decoded{"clip" + std::to_string(pick) + ".wav", "", false, {0.5f}};
      picks.settle(numbers[pick - 1], std::move(decoded), [&](std::uint64_t n, const PromptPicks::Decoded& d) {
        applied.push_back(static_cast<int>(n));
        EXPECT_EQ(d.label, "clip" + std::to_string(n) + ".wav");
      });
      EXPECT_EQ(applied, std::vector<int>(c.applied_after_each[i].begin(), c.applied_after_each[i].end()));
    }
  }
}

// ---- Through the controller ----------------------------------------------------------

class ControllerInputs : public ControllerWithModel {
 protected:
  void SetUp() override {
    ControllerWithModel::SetUp();
    recording_ = std::make_shared<RecordingPanels>();
    panels_ = recording_;
  }
  void TearDown() override {
    ControllerWithModel::TearDown();
    ::unsetenv("TAMBORIL_BUNDLE_DIR");
  }
  const RecordingPanels::Call& lastDialog() { return recording_->calls.back(); }
  json slow() { return page_->slowStates().back(); }

  std::shared_ptr<RecordingPanels> recording_;
};

TEST_F(ControllerInputs, SaveAudioOffersTheFirstFreeNameInTheRememberedFolder) {
  TamborilController& c = make();
  const std::string folder = base_ / "takes";
  fs::create_directories(folder);
  writeText(folder + "/Tamboril.wav", "");
  writeText(folder + "/Tamboril 2.wav", "");
  settings_->set_string("Tamboril_AudioSaveDir", folder);

  post({{"type", "saveAudio"}});
  ASSERT_EQ(recording_->calls.size(), 1u);
  EXPECT_EQ(lastDialog().kind, "save");
  EXPECT_EQ(lastDialog().text, "Tamboril 3.wav");
  EXPECT_EQ(lastDialog().extension, "wav");
  EXPECT_EQ(lastDialog().folder, folder);

  // Cancelled: nothing remembered.
  EXPECT_EQ(settings_->get_string("Tamboril_AudioSaveDir"), folder);
  // Confirmed elsewhere: that folder is remembered (nothing recorded yet, so
  // nothing is written).
  fs::create_directories(base_ / "other");
  post({{"type", "saveAudio"}});
  recording_->answer(base_ / "other/mine.wav");
  EXPECT_EQ(settings_->get_string("Tamboril_AudioSaveDir"), base_ / "other");
  EXPECT_FALSE(fs::exists(base_ / "other/mine.wav"));

  // The name comes from the current prompt.
  post({{"type", "textPrompt"}, {"value", "Drum/Bass: Live"}});
  post({{"type", "saveAudio"}});
  EXPECT_EQ(lastDialog().text, "Drum Bass  Live.wav");
  EXPECT_EQ(c.audioSaveBaseName(), "Drum Bass  Live");

  // A remembered folder that is gone: the Music folder, else home.
  fs::remove_all(base_ / "other");
  post({{"type", "saveAudio"}});
  const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC);
  EXPECT_EQ(lastDialog().folder, music ? std::string(music) : std::string(g_get_home_dir()));
}

TEST_F(ControllerInputs, SaveTokensOffersTheFixedNameAndRemembersNothing) {
  make();
  post({{"type", "saveTokens"}});
  ASSERT_EQ(recording_->calls.size(), 1u);
  EXPECT_EQ(lastDialog().kind, "save");
  EXPECT_EQ(lastDialog().text, "encoded_tokens.bin");
  EXPECT_EQ(lastDialog().extension, "bin");
  EXPECT_EQ(lastDialog().folder, "");
  recording_->answer(base_ / "tokens.bin");
  EXPECT_FALSE(settings_->has("Tamboril_AudioSaveDir"));
  EXPECT_FALSE(fs::exists(base_ / "tokens.bin"));  // nothing recorded
}

TEST_F(ControllerInputs, WithoutDialogsTheMessagesDoNothing) {
  panels_ = nullptr;
  TamborilController& c = make();
  for (const char* type : {"loadAudioPrompt", "pickInputFile", "saveAudio", "saveTokens"}) {
    post({{"type", type}});
  }
  EXPECT_FALSE(c.isFileInput());
  EXPECT_FALSE(c.isLoading());
}

TEST_F(ControllerInputs, InputFileReplacesTheLiveInputAndKeepsThePlayState) {
  TamborilController& c = startWithModel();
  const std::string clip = base_ / "input.wav";
  writeTone(clip, 44100, 2, 3.0);

  for (const bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "playing" : "stopped");
    c.setPlaying(playing);
    // A calibration asked for just before is abandoned with the input.
    post({{"type", "startCalibration"}, {"warmstartMs", 0}});
    ASSERT_TRUE(c.calibrationPending());
    page_->clear();
    post({{"type", "pickInputFile"}});
    EXPECT_EQ(lastDialog().kind, "open");
    EXPECT_EQ(lastDialog().text, "Select an audio file to use instead of the microphone");
    recording_->answer(clip);
    EXPECT_FALSE(c.calibrationPending());
    EXPECT_EQ(c.isPlaying(), playing);
    EXPECT_TRUE(c.isLoading());
    EXPECT_EQ(c.ioOffsetKey(), "file|speakers");
    EXPECT_FLOAT_EQ(processor().io_offset_frames_.load(), 6.0f);
    EXPECT_FALSE(c.ioOffsetEstimated());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(c.errors(), json::object());
    EXPECT_TRUE(c.isInitialized());
    EXPECT_EQ(c.isPlaying(), playing);
    EXPECT_EQ(processor().paused_.load(), !playing);
    EXPECT_EQ(processor().config_.input_file_path, clip);
    EXPECT_FALSE(c.calibration().isCalibrating());
    c.tick();
    EXPECT_EQ(slow()["settings"]["inputFile"], clip);
    EXPECT_EQ(slow()["settings"]["demo"], nullptr);
    // (The calibration's restart ran already: the input change's follows it.)
    EXPECT_FALSE(page_->events("timelineReset").empty());

    // Back to the microphone: stopped, the live pair's offset.
    post({{"type", "clearInputFile"}});
    EXPECT_FALSE(c.isPlaying());
    EXPECT_EQ(c.ioOffsetKey(), "mic|speakers");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(processor().config_.input_file_path, "");
  }

  // The play flag is the one in force when the dialog is confirmed.
  c.setPlaying(false);
  post({{"type", "pickInputFile"}});
  c.setPlaying(true);
  recording_->answer(clip);
  EXPECT_TRUE(c.isPlaying());
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(processor().paused_.load());
}

TEST_F(ControllerInputs, InputFileThatCannotBeOpenedIsReportedAsSuch) {
  TamborilController& c = startWithModel();
  writeText(base_ / "notes.txt", "not audio");
  post({{"type", "pickInputFile"}});
  recording_->answer(base_ / "notes.txt");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(c.errors(), (json{{"inputFile", "Couldn't open that audio file."}}));
  EXPECT_FALSE(c.isInitialized());
  EXPECT_EQ(c.ioOffsetKey(), "file|speakers");
}

TEST_F(ControllerInputs, ClearInputFileWithLiveInputChangesNothingButPushesTheSlowState) {
  TamborilController& c = startWithModel();
  c.sendSlowState();
  page_->clear();
  processor().volume_.store(0.5f);  // a change the next push carries
  post({{"type", "clearInputFile"}});
  EXPECT_FALSE(c.isLoading());
  ASSERT_EQ(page_->slowStates().size(), 1u);
  EXPECT_EQ(page_->slowStates()[0]["params"]["63"], 0.5);
  queue_->drain();
  EXPECT_TRUE(page_->events("timelineReset").empty());
}

TEST_F(ControllerInputs, DemosAreFoundByTheirStemInAnyReadableType) {
  const std::string bundle = base_ / "bundle";
  fs::create_directories(bundle + "/demo");
  writeTone(bundle + "/demo/demo1.flac", 48000, 2, 2.0, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  writeTone(bundle + "/demo/demo2.WAV", 48000, 2, 2.0);
  writeText(bundle + "/demo/demo3.txt", "not a demo");
  writeText(bundle + "/demo/demo3", "no type");
  writeTone(bundle + "/demo/demo12.wav", 48000, 2, 1.0);
  ::setenv("TAMBORIL_BUNDLE_DIR", bundle.c_str(), 1);

  TamborilController& c = startWithModel();
  struct Case {
    std::int64_t index;
    std::string path;  // "" when there is no such demo
  };
  const Case cases[] = {{1, bundle + "/demo/demo1.flac"}, {2, bundle + "/demo/demo2.WAV"}, {3, ""}, {0, ""}, {-1, ""},
                        {12, bundle + "/demo/demo12.wav"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.index);
    EXPECT_EQ(TamborilController::demoPath(k.index), k.path);
  }

  post({{"type", "startDemo"}, {"index", 1}});
  EXPECT_TRUE(c.isPlaying());
  EXPECT_EQ(c.config().input_file_path, bundle + "/demo/demo1.flac");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(c.errors(), json::object());
  EXPECT_FALSE(processor().paused_.load());
  c.tick();
  EXPECT_EQ(slow()["settings"]["demo"], 1);

  // A missing demo: the last error, nothing else.
  page_->clear();
  post({{"type", "startDemo"}, {"index", 3}});
  EXPECT_EQ(c.lastError(), "Demo 3 not found");
  EXPECT_EQ(slow()["error"], "Demo 3 not found");
  EXPECT_EQ(slow()["settings"]["demo"], 1);
  EXPECT_EQ(c.config().input_file_path, bundle + "/demo/demo1.flac");
  EXPECT_FALSE(c.isLoading());
  EXPECT_TRUE(c.isPlaying());
}

TEST_F(ControllerInputs, AudioPromptBecomesTheCurrentPromptUnlessItCannotBeDecoded) {
  TamborilController& c = make();
  const std::string clip = base_ / "my clip.take.wav";
  writeTone(clip, 22050, 1, 1.0);
  writeText(base_ / "notes.wav", "not audio");

  post({{"type", "textPrompt"}, {"value", "warm pads"}});
  for (int address : {59, 60, 61}) c.applyParam(address, 5.0f);
  const json text_prompt = c.currentPrompt();

  // Cancelled, then a file that is not audio: nothing changes.
  post({{"type", "loadAudioPrompt"}});
  EXPECT_EQ(lastDialog().text, "Select an audio file for the prompt");
  post({{"type", "loadAudioPrompt"}});
  recording_->answer(base_ / "notes.wav");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(c.currentPrompt(), text_prompt);
  EXPECT_EQ(c.paramsState()["59"], 5.0);

  post({{"type", "loadAudioPrompt"}});
  recording_->answer(clip);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(c.currentPrompt(), (json{{"kind", "audio"}, {"name", "my clip.take"}, {"filename", "my clip.take.wav"}}));
  for (const char* address : {"59", "60", "61"}) EXPECT_EQ(c.paramsState()[address], 0.0) << address;
  {
    std::lock_guard<std::mutex> lock(processor().prompt_request_mutex_);
    EXPECT_TRUE(processor().last_prompt_request_.has_audio);
    EXPECT_EQ(processor().last_prompt_request_.audio_label, "my clip.take.wav");
    EXPECT_EQ(processor().last_prompt_request_.audio_samples.size(), 160000u);
  }
  c.tick();
  EXPECT_EQ(slow()["currentPrompt"], c.currentPrompt());

  // A preset name (never from the page) names the prompt.
  c.loadAudioPromptAtPath(clip, "Warm Keys");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(c.currentPrompt(), (json{{"kind", "preset"}, {"name", "Warm Keys"}, {"filename", "my clip.take.wav"}}));
}

TEST_F(ControllerInputs, TwoPromptsPickedInQuickSuccessionTakeEffectInPickOrder) {
  TamborilController& c = make();
  // The first pick is a pipe: its decode waits until the test feeds it, long
  // after the second pick has been decoded.
  const std::string slow_clip = base_ / "first.wav";
  const std::string quick_clip = base_ / "second.wav";
  ASSERT_EQ(::mkfifo(slow_clip.c_str(), 0600), 0);
  writeTone(quick_clip, 16000, 1, 1.0);
  writeTone(base_ / "first-data.wav", 16000, 1, 1.0);

  post({{"type", "loadAudioPrompt"}});
  recording_->answer(slow_clip);
  post({{"type", "loadAudioPrompt"}});
  recording_->answer(quick_clip);

  // The pool starts jobs in the order posted, and one of its two workers
  // waits in the first decode: a job posted now runs once the second decode
  // has ended. Only then is the first clip's data fed.
  std::promise<void> second_done;
  background_.post([&] { second_done.set_value(); });
  std::thread feeder([&] {
    second_done.get_future().wait();
    const int fd = ::open(slow_clip.c_str(), O_WRONLY);
    std::ifstream data(base_ / "first-data.wav", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(data)), std::istreambuf_iterator<char>());
    for (size_t at = 0; fd >= 0 && at < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  });
  ASSERT_TRUE(waitIdle());
  feeder.join();
  EXPECT_EQ(c.currentPrompt(), (json{{"kind", "audio"}, {"name", "second"}, {"filename", "second.wav"}}));
  std::lock_guard<std::mutex> lock(processor().prompt_request_mutex_);
  EXPECT_EQ(processor().last_prompt_request_.audio_label, "second.wav");
}

}  // namespace
}  // namespace tamboril::app
