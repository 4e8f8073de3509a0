// Processor initialisation on the stand-in models: the lines it writes and
// their order, the exact error texts of the broken fixtures, the state it
// leaves for each model variant, the input file, the style kept across a
// model change, and init repeated while other threads send prompts,
// presets and variants.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "processor_test_support.h"

namespace tamboril {
namespace {

using testing::ProcessResult;
using testing::run_process;
using testing::shared_processor;
using testing::TempDir;

const std::vector<int> kBase = {325, 98, 979, 657, 802, 453, 475, 622, 729, 934, 567, 782};

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ProcessorInitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_processor();  // the first CPU stream of the process
    dir_ = new TempDir();
    ProcessResult r = run_process({TAMBORIL_MAKE_FIXTURES, dir_->path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    resources_ = new TempDir();
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete resources_;
    dir_ = resources_ = nullptr;
  }
  static std::string fx(const std::string& name) { return *dir_ / name; }
  static TamborilProcessor::Config config(const std::string& model, const std::string& encoder = "enc") {
    TamborilProcessor::Config c;
    c.model_dir = fx(model);
    c.audio_encoder_path = fx(encoder) + "/enc.mlxfn";
    c.resources_dir = resources_->path();
    return c;
  }
  // init on a thread of its own, as the controller's restart runs it;
  // stdout is captured into `out` when given.
  static std::string init(TamborilProcessor& p, const TamborilProcessor::Config& c, std::string* out = nullptr) {
    if (out) ::testing::internal::CaptureStdout();
    std::string error;
    std::thread worker([&] { error = p.init(c); });
    worker.join();
    const std::string captured = out ? ::testing::internal::GetCapturedStdout() : "";
    if (out) *out = captured;
    return error;
  }
  static std::vector<std::string> headless_init(const std::string& model) {
    return {TAMBORIL_HEADLESS,        "init",        "--model",         fx(model), "--encoder",
            fx("enc") + "/enc.mlxfn", "--resources", resources_->path()};
  }
  static TempDir* dir_;
  static TempDir* resources_;
};
TempDir* ProcessorInitTest::dir_ = nullptr;
TempDir* ProcessorInitTest::resources_ = nullptr;

TEST_F(ProcessorInitTest, WritesItsLinesInOrder) {
  ProcessResult r = run_process(headless_init("sine/"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> expected_prefixes = {
      "[tamboril] Loading exported MLX function: " + fx("sine") + "/model.mlxfn",
      "[tamboril] Loading model state: " + fx("sine") + "/model_state.safetensors",
      "[tamboril] Loaded 1 state arrays.",
      "[tamboril] Signature - Scales: 2, Negatives: 2, DAD Alpha: No, Logit Guidance: No, Unified batch=1+2: No, "
      "Cond size: 20",
      "[tamboril] Loading audio encoder: " + fx("enc") + "/enc.mlxfn",
      "[tamboril] Loading audio encoder state: " + fx("enc") + "/enc_state.safetensors",
      "[tamboril] Loaded 1 audio encoder state arrays.",
      "[tamboril] Initializing Tonalis engine from: " + resources_->path(),
      "[tamboril] Warming up kernels...",
      "[tamboril] Model supports token output.",
      "[tamboril] Kernel warmup done in ",
  };
  const std::vector<std::string> got = lines_of(r.out);
  ASSERT_EQ(got.size(), expected_prefixes.size()) << r.out;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(expected_prefixes[i], 0), 0u) << got[i];
  EXPECT_EQ(got.back().substr(got.back().size() - 4), " ms.");
  EXPECT_EQ(last_line(r.err), "[tamboril] WARNING: Failed to initialize Tonalis engine.") << r.err;
}

TEST_F(ProcessorInitTest, BrokenFixturesGiveTheirTexts) {
  struct Case {
    const char* model;
    const char* encoder;
    const char* input_file;
    std::string text;  // the whole last stderr line, or its start when `prefix_only`
    bool prefix_only;
  } cases[] = {
      {"empty", "enc", nullptr, "No .mlxfn file found in model directory: " + fx("empty"), false},
      {"nostate", "enc", nullptr, "Failed to load model state: ", true},
      {"truncated_state", "enc", nullptr, "Failed to load model state: ", true},
      {"scales4", "enc", nullptr,
       "[tamboril] Unsupported model signature: signature_num_float_scales=4 (tamboril supports at most 3: tonalis, "
       "audio, role)",
       false},
      {"sine", "badenc", nullptr, "Failed to load audio encoder: ", true},
      {"sine", "badenc_state", nullptr, "Failed to load audio encoder state: ", true},
      {"sine", "enc", "notaudio.wav", "Failed to open input file (OSStatus 1): " + fx("notaudio.wav"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.encoder);
    std::vector<std::string> argv = {TAMBORIL_HEADLESS, "init",
                                     "--model",         fx(c.model) + "//",
                                     "--encoder",       fx(c.encoder) + "/enc.mlxfn",
                                     "--resources",     resources_->path()};
    if (c.input_file) argv.insert(argv.end(), {"--input_file", fx(c.input_file)});
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, 1);
    if (c.prefix_only) {
      EXPECT_EQ(last_line(r.err).rfind(c.text, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(last_line(r.err), c.text) << r.err;
    }
  }
  // The warm-up error carries the framework's multi-line text: it is the last
  // thing written.
  ProcessResult r = run_process(headless_init("shape_mismatch"));
  EXPECT_EQ(r.exit_code, 1);
  const std::string prefix = "MLX Exception during warmup (likely shape mismatch or unsupported options): ";
  const size_t at = r.err.rfind("\n" + prefix);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[tamboril]", at), std::string::npos) << r.err;
}

TEST_F(ProcessorInitTest, SecondInitReportsTheSecondModel) {
  std::vector<std::string> argv = headless_init("guided_b1b2");
  argv.insert(argv.end(), {"--then-init", fx("no_tokens")});
  ProcessResult r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const size_t second = r.out.find("[tamboril] Loading exported MLX function: " + fx("no_tokens"));
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "Unified batch=1+2: Yes"), 1);
  EXPECT_LT(r.out.find("Unified batch=1+2: Yes"), second);
  EXPECT_EQ(count_of(r.out, "[tamboril] Model supports token output."), 1);
  EXPECT_LT(r.out.find("[tamboril] Model supports token output."), second);
  EXPECT_EQ(count_of(r.out, "[tamboril] Kernel warmup done in "), 2);
}

TEST_F(ProcessorInitTest, StyleCommandAppliesTheWorkedExampleOnce) {
  for (const char* repeat : {"0", "3"}) {
    ProcessResult r =
        run_process({TAMBORIL_HEADLESS, "style", "--preset", "325 98 979 657 802 453 475 622 729 934 567 782",
                     "--variant", "1000", "--sub", "30", "--subsub", "5", "--resolution", "12", "--repeat", repeat});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "[tamboril] Applied new Tonalis tokens (res=12, variant=1000, sub_variant=30, sub_sub_variant=5, "
              "live_input_style=0): 325 74 985 668 813 464 486 633 740 945 578 793 \n");
  }
}

TEST_F(ProcessorInitTest, StateAfterInitFollowsTheModel) {
  TamborilProcessor& p = shared_processor();
  TamborilProcessor::Config c = config("sine///");
  c.virtual_capacity = 10000;
  ASSERT_EQ(init(p, c), "");
  EXPECT_TRUE(p.initialised_);
  EXPECT_EQ(p.config_.model_dir, fx("sine///"));
  EXPECT_EQ(p.ring_L_.virtual_capacity(), 8192u);
  EXPECT_EQ(p.ring_R_.virtual_capacity(), 8192u);
  EXPECT_EQ(p.ring_mic_L_.virtual_capacity(), 8192u);
  EXPECT_TRUE(p.compiled_fn_);
  EXPECT_TRUE(p.compiled_audio_encoder_);
  EXPECT_TRUE(p.supports_token_output_);
  EXPECT_EQ(p.initial_audio_encoder_state_.size(), 1u);
  EXPECT_EQ(p.initial_state_b1_.size(), 1u);
  EXPECT_TRUE(p.initial_state_b2_.empty());
  EXPECT_FALSE(p.active_logit_guidance_mode_);
  ASSERT_TRUE(p.cond_.has_value());
  EXPECT_EQ(p.cond_->shape(), (mlx::core::Shape{1, 1, 20}));
  EXPECT_EQ(p.neg_arrays_.size(), 2u);
  EXPECT_EQ(p.last_audio_tokens_, (std::vector<int>{681, 886, 404, 457, 991, 119, 1023, 35}));
  ASSERT_TRUE(p.tonalis_engine());
  EXPECT_FALSE(p.get_use_tonalis_mapper());
  EXPECT_FALSE(p.file_output_);

  // A model without token output and an encoder without state: nothing of
  // the previous model's capabilities remains.
  c = config("no_tokens", "enc_nostate");
  c.virtual_capacity = -1;
  const auto previous_engine = p.tonalis_engine();
  ASSERT_EQ(init(p, c), "");
  EXPECT_FALSE(p.supports_token_output_);
  EXPECT_TRUE(p.initial_audio_encoder_state_.empty());
  EXPECT_EQ(p.ring_L_.virtual_capacity(), 8192u);
  EXPECT_NE(p.tonalis_engine(), previous_engine);  // a fresh engine for every init

  // Guided only: the guided form whatever the page wants.
  p.logit_guidance_enabled_ = false;
  ASSERT_EQ(init(p, config("guided")), "");
  EXPECT_TRUE(p.initial_state_b1_.empty());
  EXPECT_EQ(p.initial_state_b2_.size(), 1u);
  EXPECT_TRUE(p.active_logit_guidance_mode_);
  EXPECT_EQ(p.cond_->shape(), (mlx::core::Shape{2, 1, 20}));

  // Both forms: the page's choice.
  for (bool wanted : {false, true}) {
    p.logit_guidance_enabled_ = wanted;
    ASSERT_EQ(init(p, config("guided_b1b2")), "");
    EXPECT_EQ(p.active_logit_guidance_mode_, wanted);
    EXPECT_EQ(p.initial_state_b1_.size(), 1u);
    ASSERT_EQ(p.initial_state_b2_.size(), 1u);
    EXPECT_EQ(p.initial_state_b2_[0].shape(), (mlx::core::Shape{2, 1}));
  }
  p.logit_guidance_enabled_ = true;

  // Role conditioning from the model's conditioning size.
  ASSERT_EQ(init(p, config("cond21")), "");
  EXPECT_TRUE(p.config_.role_conditioning);
  EXPECT_EQ(p.cond_token_size_, 21);
  EXPECT_EQ(p.role_number(), 6);
}

TEST_F(ProcessorInitTest, FailedInitStopsAtItsStep) {
  TamborilProcessor& p = shared_processor();
  ASSERT_EQ(init(p, config("sine")), "");
  const auto engine = p.tonalis_engine();
  TamborilProcessor::Config c = config("empty");
  c.virtual_capacity = 4000;
  c.role_conditioning = true;
  EXPECT_EQ(init(p, c), "No .mlxfn file found in model directory: " + fx("empty"));
  EXPECT_FALSE(p.initialised_);
  EXPECT_EQ(p.config_.model_dir, fx("empty"));
  EXPECT_EQ(p.cond_token_size_, 21);
  EXPECT_EQ(p.ring_L_.virtual_capacity(), 4000u);
  EXPECT_TRUE(p.compiled_fn_);            // the previous function stays
  EXPECT_EQ(p.tonalis_engine(), engine);  // and so does the engine
  EXPECT_FALSE(p.input_file_failed_);
}

TEST_F(ProcessorInitTest, InputFileOpensOrFails) {
  TamborilProcessor& p = shared_processor();
  TamborilProcessor::Config c = config("sine");
  c.input_file_path = fx("tone44k_mono.wav");
  ASSERT_EQ(init(p, c), "");
  ASSERT_TRUE(p.input_file_);
  EXPECT_TRUE(p.file_output_);
  EXPECT_FALSE(p.input_file_failed_);
  EXPECT_EQ(p.input_file_->source_rate(), 44100);
  std::vector<float> l(1920), r(1920);
  int got = 0;
  ASSERT_EQ(p.input_file_->read(l.data(), r.data(), 1920, got), 0);
  EXPECT_EQ(got, 1920);

  c.input_file_path = fx("notaudio.wav");
  EXPECT_EQ(init(p, c), "Failed to open input file (OSStatus 1): " + fx("notaudio.wav"));
  EXPECT_FALSE(p.input_file_);
  EXPECT_FALSE(p.file_output_);
  EXPECT_TRUE(p.input_file_failed_);

  c.input_file_path.clear();
  ASSERT_EQ(init(p, c), "");
  EXPECT_FALSE(p.input_file_failed_);
  EXPECT_FALSE(p.input_file_);
  p.close_input_file();
}

TEST_F(ProcessorInitTest, PresetSurvivesInitAndTheEngineCannotOverrideIt) {
  TamborilProcessor& p = shared_processor();
  p.live_input_style_ = 0.0f;
  p.style_resolution_ = 4;
  p.style_variant_ = 0;
  p.style_sub_variant_ = 0;
  p.style_sub_sub_variant_ = 0;
  p.set_style_tokens(kBase);
  std::string out;
  ASSERT_EQ(init(p, config("sine"), &out), "");
  // init's own refresh applies the preset kept from before.
  EXPECT_EQ(count_of(out,
                     "[tamboril] Applied new Tonalis tokens (res=4, variant=0, sub_variant=0, "
                     "sub_sub_variant=0, live_input_style=0): 325 98 979 657 -1 -1 -1 -1 -1 -1 -1 -1 \n"),
            1)
      << out;
  ASSERT_EQ(p.cond_->shape(), (mlx::core::Shape{1, 1, 20}));
  // Choosing the preset again masks the new engine (status done, tokens
  // masked): its tokens never replace the base.
  ::testing::internal::CaptureStdout();
  p.set_style_tokens(kBase);
  EXPECT_EQ(p.get_text_encoder_status(), 2);
  p.update_tonalis_tokens();
  p.update_tonalis_tokens();
  p.update_tonalis_tokens();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(p.base_style_tokens_, kBase);
  // The conditioning follows the style: cell 0 is 325 + 7.
  mlx::core::array cond = mlx::core::astype(*p.cond_, mlx::core::int32);
  mlx::core::eval(cond);
  EXPECT_EQ(cond.data<int32_t>()[0], 332);
  EXPECT_EQ(cond.data<int32_t>()[4], 6);

  // An empty text prompt masks the style at the next refresh.
  p.set_text_prompt("");
  ::testing::internal::CaptureStdout();
  p.update_tonalis_tokens();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.style_tokens_, std::vector<int>(12, -1));
}

TEST_F(ProcessorInitTest, LastPromptGoesToTheNewEngine) {
  TamborilProcessor& p = shared_processor();
  ASSERT_EQ(init(p, config("sine")), "");
  // A prompt request survives the model change: the new engine gets it (and,
  // without style models here, fails it).
  p.set_text_prompt("warm strings");
  ASSERT_EQ(init(p, config("sine")), "");
  EXPECT_NE(p.get_text_encoder_status(), 0);
  // A preset withdraws the request: the next engine starts idle.
  p.set_style_tokens(kBase);
  ASSERT_EQ(init(p, config("sine")), "");
  EXPECT_EQ(p.get_text_encoder_status(), 0);
  // So does an empty text prompt.
  p.set_text_prompt("warm strings");
  p.set_text_prompt("");
  ASSERT_EQ(init(p, config("sine")), "");
  EXPECT_EQ(p.get_text_encoder_status(), 0);
  // An audio clip is re-sent as well; clearing it withdraws it.
  const std::vector<float> clip(160000, 0.05f);
  p.set_audio_prompt("clip", clip.data(), clip.size());
  ASSERT_EQ(init(p, config("sine")), "");
  EXPECT_NE(p.get_text_encoder_status(), 0);
  p.set_audio_prompt("", nullptr, 0);
  ASSERT_EQ(init(p, config("sine")), "");
  EXPECT_EQ(p.get_text_encoder_status(), 0);
}

// init again and again while another thread sends what the page sends:
// prompts, presets, audio prompts, variants and reads of the token copies.
TEST_F(ProcessorInitTest, RepeatedInitWhileStyleRequestsArrive) {
  TamborilProcessor& p = shared_processor();
  std::atomic<bool> done{false};
  std::atomic<int> requests{0};
  ::testing::internal::CaptureStdout();
  std::thread page([&] {
    const std::vector<float> clip(16000, 0.1f);
    for (int i = 0; !done.load(); ++i) {
      switch (i % 8) {
        case 0:
          p.set_text_prompt("prompt " + std::to_string(i));
          break;
        case 1:
          p.set_style_tokens(kBase);
          break;
        case 2:
          p.set_style_variant(i % 1024);
          break;
        case 3:
          p.set_style_resolution(i % 13);
          break;
        case 4:
          p.set_audio_prompt("clip", clip.data(), clip.size());
          break;
        case 5:
          p.set_text_prompt("");
          break;
        case 6: {
          std::vector<int> t, m;
          p.get_current_quarn_tokens(t, m);
          EXPECT_EQ(t.size(), m.size());
          (void)p.get_preset_tokens();
          (void)p.get_text_encoder_status();
          break;
        }
        default:
          p.set_use_tonalis_mapper(i % 2 == 0);
          p.set_style_sub_variant(i % 7);
          break;
      }
      requests.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Each init starts once the page has sent another full round of its eight
  // kinds of request: requests and inits interleave however the two threads
  // are scheduled.
  const auto page_sent = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (requests.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return requests.load() >= n;
  };
  const char* models[] = {"sine", "guided_b1b2", "cond21", "no_tokens"};
  for (int i = 0; i < 16; ++i) {
    const bool sent = page_sent(8 * (i + 1));
    EXPECT_TRUE(sent) << "the page had sent " << requests.load() << " requests before init " << i;
    const std::string error = sent ? init(p, config(models[i % 4])) : "";
    EXPECT_EQ(error, "") << i;
    if (!sent || !error.empty()) break;  // the page thread is still joined below
  }
  done = true;
  page.join();
  ::testing::internal::GetCapturedStdout();
  // Stopped and settled: a preset and a variant apply at once.
  p.set_style_tokens(kBase);
  p.set_style_resolution(12);
  p.set_style_variant(0);
  p.set_style_sub_variant(0);
  p.set_style_sub_sub_variant(0);
  EXPECT_EQ(p.style_tokens_, kBase);
  EXPECT_EQ(p.get_preset_tokens(), kBase);
}

}  // namespace
}  // namespace tamboril
