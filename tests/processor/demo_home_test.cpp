// The demo home folder that `make_fixtures --demo` writes: the first-run
// check of the model library finds a model of the application's profile and
// every shared resource, the processor initialises on it with a working
// style engine, and text and audio prompts change the style tokens. A second
// run, or a resources folder with files of its own, is left as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "library/library_context.h"
#include "library/verdel_model_downloader.h"
#include "library/verdel_onboarding.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "processor_test_support.h"

namespace tamboril {
namespace {

using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;

class DemoHomeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new TempDir();
    ::setenv("VERDEL_HOME", base_->path().c_str(), 1);
    ProcessResult r = run_process({TAMBORIL_MAKE_FIXTURES, "--demo"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    first_run_out_ = new std::string(r.out);
  }
  static void TearDownTestSuite() {
    delete base_;
    delete first_run_out_;
    base_ = nullptr;
    first_run_out_ = nullptr;
  }
  static std::string home() { return base_->path() + "/quillon-v3"; }
  static std::vector<std::string> processor_args(const std::string& command) {
    return {TAMBORIL_HEADLESS, command,
            "--model",         home() + "/models/zentra3_demo",
            "--encoder",       home() + "/resources/sondrel/sondrel_encoder_step.mlxfn",
            "--resources",     home() + "/resources"};
  }

  static TempDir* base_;
  static std::string* first_run_out_;
};
TempDir* DemoHomeTest::base_ = nullptr;
std::string* DemoHomeTest::first_run_out_ = nullptr;

TEST_F(DemoHomeTest, TheFirstRunFlowAsksForNoDownload) {
  EXPECT_NE(first_run_out_->find("demo style resources written to " + home() + "/resources/tonalis"), std::string::npos)
      << *first_run_out_;
  GMainContext* context = g_main_context_new();
  {
    platform::MainQueue queue(context);
    TempDir config;
    platform::Settings settings(config / "settings.json");
    library::LibraryContext::setMainQueue(&queue);
    library::LibraryContext::setSettings(&settings);
    {
      library::VerdelOnboarding onboarding(library::VerdelDownloaderAppZentra3, nullptr);
      EXPECT_TRUE(library::VerdelModelDownloader::areSharedResourcesValid());
      EXPECT_EQ(onboarding.localModels(), std::vector<std::string>{"zentra3_demo"});
      EXPECT_EQ(onboarding.initialState(), (nlohmann::json{{"resourcesMissing", false}, {"downloadPath", home()}}));
    }
    library::LibraryContext::setSettings(nullptr);
    library::LibraryContext::setMainQueue(nullptr);
  }
  g_main_context_unref(context);
  EXPECT_NE(testing::read_file(home() + "/resources/tonalis/README.txt").find("NOT trained models"), std::string::npos);
  EXPECT_NE(testing::read_file(home() + "/models/zentra3_demo/README.txt").find("NOT a trained model"),
            std::string::npos);
}

TEST_F(DemoHomeTest, InitLoadsTheStyleEngine) {
  ProcessResult r = run_process(processor_args("init"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[tamboril] Initializing Tonalis engine from: " + home() + "/resources"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.find("[tamboril] WARNING"), std::string::npos) << r.err;
}

// The style tokens after init, then after each prompt: a text, another text
// and a demo clip each give tokens of their own.
TEST_F(DemoHomeTest, TextAndAudioPromptsChangeTheStyleTokens) {
  std::vector<std::string> args = processor_args("prompt");
  for (const std::string& extra :
       {std::string("--text"), std::string("warm piano with soft strings"), std::string("--text"),
        std::string("dark techno with a rolling bassline"), std::string("--audio"),
        std::string(TAMBORIL_BUNDLE_DIR_PATH) + "/demo/demo1.flac"}) {
    args.push_back(extra);
  }
  ProcessResult r = run_process(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::vector<int>> states;
  std::istringstream lines(r.out);
  const std::string prefix = "[headless] style tokens:";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream values(line.substr(prefix.size()));
    std::vector<int> tokens;
    for (int t; values >> t;) tokens.push_back(t);
    states.push_back(tokens);
  }
  ASSERT_EQ(states.size(), 4u) << r.out;
  EXPECT_EQ(states[0], std::vector<int>(12, -1));
  for (size_t i = 1; i < states.size(); ++i) {
    SCOPED_TRACE("after prompt " + std::to_string(i));
    ASSERT_EQ(states[i].size(), 12u);
    EXPECT_NE(states[i], states[i - 1]);
    // The default resolution keeps the first four levels.
    for (int level = 0; level < 4; ++level) {
      EXPECT_GE(states[i][level], 0);
      EXPECT_LT(states[i][level], 1024);
    }
  }
}

TEST_F(DemoHomeTest, ExistingFilesAreLeftAsTheyAre) {
  const std::string quantizer = testing::read_file(home() + "/resources/tonalis/pretrained_vector_quantizer.tflite");
  ProcessResult again = run_process({TAMBORIL_MAKE_FIXTURES, "--demo"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("style resources already exist in " + home() + "/resources/tonalis; left as they are"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(testing::read_file(home() + "/resources/tonalis/pretrained_vector_quantizer.tflite"), quantizer);

  // A folder with some files of its own (a download cut short, say) gets no
  // stand-ins mixed in.
  TempDir other;
  const std::string style_dir = other.path() + "/quillon-v3/resources/tonalis";
  std::filesystem::create_directories(style_dir);
  { std::ofstream(style_dir + "/spm.model") << "downloaded"; }
  ProcessResult partial =
      run_process({"/usr/bin/env", "VERDEL_HOME=" + other.path(), TAMBORIL_MAKE_FIXTURES, "--demo"});
  ASSERT_EQ(partial.exit_code, 0) << partial.err;
  EXPECT_NE(partial.out.find("are incomplete; left as they are"), std::string::npos) << partial.out;
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(style_dir)) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(testing::read_file(style_dir + "/spm.model"), "downloaded");
}

}  // namespace
}  // namespace tamboril
