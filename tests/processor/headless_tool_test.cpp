// The developer tool's commands over every stand-in fixture: the lines the
// processor writes when it loads each one, the exact error texts of the
// broken ones, and the export and delay demos.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <string>

#include "processor_test_support.h"

namespace tamboril {
namespace {

using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;

// Works on a copy and strips every trailing newline before searching, so blank lines at the end
// don't count: "a\nb\n\n" gives "b". Text without an inner newline comes back whole, and empty
// text gives an empty string.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Matches whole lines only. The newline put before the text lets its first line match too, while a
// last line with no newline after it is not found.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class HeadlessToolTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one set of fixtures and must
  // not alter it. ASSERT_EQ returns from the function on failure, which is why it needs a void
  // one.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ProcessResult r = run_process({TAMBORIL_MAKE_FIXTURES, dir_->path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Only joins the path and doesn't check that it exists. Valid only while dir_ is set, between
  // suite setup and teardown.
  static std::string fx(const std::string& name) { return *dir_ / name; }
  static TempDir* dir_;
};
TempDir* HeadlessToolTest::dir_ = nullptr;

// Used in two ways: joined to a signature to match a complete line, and alone to prove that no
// signature was printed.
const std::string kSig = "[tamboril] Signature - ";

TEST_F(HeadlessToolTest, InspectEveryVariant) {
  struct Case {
    const char* dir;
    int states;
    const char* signature;
    bool tokens;
  } cases[] = {
      {"sine", 1, "Scales: 2, Negatives: 2, DAD Alpha: No, Logit Guidance: No, Unified batch=1+2: No, Cond size: 20",
       true},
      {"gap_model///", 2,
       "Scales: 2, Negatives: 2, DAD Alpha: No, Logit Guidance: No, Unified batch=1+2: No, Cond size: 20", true},
      {"guided", 1, "Scales: 2, Negatives: 2, DAD Alpha: No, Logit Guidance: Yes, Unified batch=1+2: No, Cond size: 20",
       true},
      {"guided_b1b2", 1,
       "Scales: 2, Negatives: 2, DAD Alpha: No, Logit Guidance: Yes, Unified batch=1+2: Yes, Cond size: 20", true},
      {"dad", 1, "Scales: 2, Negatives: 2, DAD Alpha: Yes, Logit Guidance: No, Unified batch=1+2: No, Cond size: 20",
       true},
      {"scales3", 1, "Scales: 3, Negatives: 3, DAD Alpha: No, Logit Guidance: No, Unified batch=1+2: No, Cond size: 20",
       true},
      {"cond21", 1, "Scales: 2, Negatives: 2, DAD Alpha: No, Logit Guidance: No, Unified batch=1+2: No, Cond size: 21",
       true},
      {"stateless", 0,
       "Scales: 2, Negatives: 2, DAD Alpha: No, Logit Guidance: No, Unified batch=1+2: No, Cond size: 20", true},
      {"int16", 1, "Scales: 2, Negatives: 2, DAD Alpha: No, Logit Guidance: No, Unified batch=1+2: No, Cond size: 20",
       true},
      {"no_tokens", 1,
       "Scales: 2, Negatives: 2, DAD Alpha: No, Logit Guidance: No, Unified batch=1+2: No, Cond size: 20", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    ProcessResult r = run_process({TAMBORIL_HEADLESS, "inspect", fx(c.dir)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Zero is a valid count: the stateless row must still exit with 0 and print "Loaded 0 state
    // arrays."
    EXPECT_TRUE(has_line(r.out, "[tamboril] Loaded " + std::to_string(c.states) + " state arrays.")) << r.out;
    EXPECT_TRUE(has_line(r.out, kSig + c.signature)) << r.out;
    // Compares two booleans, so the row with tokens=false fails if the text does appear, not just
    // the others when it is missing.
    EXPECT_EQ(r.out.find("tokens=12") != std::string::npos, c.tokens) << r.out;
  }
}

TEST_F(HeadlessToolTest, BrokenModelsGiveTheirErrors) {
  struct Case {
    const char* dir;
    int exit_code;
    std::string last_err;  // prefix of the last stderr line
  } cases[] = {
      {"empty", 1, "No .mlxfn file found in model directory: " + fx("empty")},
      {"nostate", 1, "Failed to load model state: "},
      {"truncated_state", 1, "Failed to load model state: "},
      {"scales4", 1,
       "[tamboril] Unsupported model signature: signature_num_float_scales=4 (tamboril supports at most 3: tonalis, "
       "audio, role)"},
      {"shape_mismatch", 1, "MLX Exception during warmup (likely shape mismatch or unsupported options): "},
      {"badmeta", 0, "[tamboril] Warning: Failed to parse metadata signature: "},
      {"badindex", 0, "[tamboril] Warning: Failed to parse metadata signature: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    ProcessResult r = run_process({TAMBORIL_HEADLESS, "inspect", fx(c.dir) + "/"});
    // A metadata signature that can't be parsed is only a warning, so those two rows expect exit
    // code 0. The other rows stop the load and expect 1.
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err.find(c.last_err), 0u) << r.err;
  }
  struct EncoderCase {
    const char* dir;
    int exit_code;
    std::string expect;  // prefix of the last stderr line, or a stdout line
  } encoders[] = {
      {"enc", 0, "[tamboril] Loaded 1 audio encoder state arrays."},
      {"enc_nostate", 0,
       "[tamboril] No audio encoder state found at " + fx("enc_nostate/enc_state.safetensors") +
           ", assuming non-streaming (layer) mode."},
      {"badenc", 1, "Failed to load audio encoder: "},
      {"badenc_state", 1, "Failed to load audio encoder state: "},
  };
  for (const auto& c : encoders) {
    SCOPED_TRACE(c.dir);
    // The model is the working sine fixture in every row, so a non-zero exit here points to the
    // encoder or its state.
    ProcessResult r = run_process({TAMBORIL_HEADLESS, "inspect", fx("sine"), "--encoder", fx(c.dir) + "/enc.mlxfn"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Success messages must match a complete stdout line. Failures compare only the start of the
    // last stderr line, because variable detail may follow the fixed text.
    if (c.exit_code == 0) {
      EXPECT_TRUE(has_line(r.out, c.expect)) << r.out;
    } else {
      EXPECT_EQ(last_line(r.err).find(c.expect), 0u) << r.err;
    }
  }
  // A failed parse writes no signature line and falls back to the defaults.
  ProcessResult r = run_process({TAMBORIL_HEADLESS, "inspect", fx("badmeta")});
  EXPECT_EQ(r.out.find(kSig), std::string::npos);
  EXPECT_TRUE(has_line(r.out,
                       "defaults in effect: Scales: 2, Negatives: 2, DAD Alpha: No, Logit Guidance: No, "
                       "Unified batch=1+2: No, Cond size: 20"))
      << r.out;
}

TEST_F(HeadlessToolTest, ExportDemoWritesFullTakes) {
  TempDir out;
  ProcessResult r = run_process(
      {TAMBORIL_HEADLESS, "export-demo", "--frames", "376", "--out", out / "take.wav", "--tokens", out / "t.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 376 frames of 1,920 samples make 721,920 samples, which at 48 kHz is 15.04 s, printed as 15.0.
  EXPECT_TRUE(has_line(r.err, "[tamboril] Exported 721920 samples (15.0 s) of audio to 3 files.")) << r.err;
  EXPECT_TRUE(has_line(r.err, "[tamboril] Saved 376 frames of encoded tokens to " + (out / "t.bin"))) << r.err;
  for (const char* name : {"take.wav", "take_input.wav", "take_output.wav"}) {
    SF_INFO info{};
    SNDFILE* f = sf_open((out / name).c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.frames, 721920);
    if (std::string(name) == "take_output.wav") {
      // sf_readf_short counts frames, not single values, so two interleaved channels need two
      // shorts per frame. The check below steps by 2 and therefore reads the left channel.
      std::vector<short> s(static_cast<size_t>(info.frames) * 2);
      sf_readf_short(f, s.data(), info.frames);
      for (size_t t = 0; t < s.size(); t += 2) ASSERT_EQ(s[t], 32767) << t;  // +1.5 clips to full scale
    }
    sf_close(f);
  }
  struct stat st;
  ASSERT_EQ(::stat((out / "t.bin").c_str(), &st), 0);
  // 376 frames at 32 bytes each, that is 8 int32 values per frame.
  EXPECT_EQ(st.st_size, 12032);

  // On Linux /dev/full opens normally but fails writes with "no space left". Four frames are only
  // 128 bytes, which may sit in a buffer until a flush or close, so an error at that late point
  // must also reach the exit code.
  ProcessResult full = run_process({TAMBORIL_HEADLESS, "export-demo", "--frames", "4", "--tokens", "/dev/full"});
  EXPECT_NE(full.exit_code, 0);
}

// The rows fit s = delay - 6 held to 0..255: 100 gives 94, 300 would give 294 and stops at 255,
// and 3 would give -3 and stops at 0. The first audible frame is s + 1, so s=0 prints the empty
// range "1-0".
TEST_F(HeadlessToolTest, DelayDemo) {
  struct Case {
    const char* delay;
    const char* expect;
  } cases[] = {
      {"100", "delay=100 s=94 first audible output frame: 95 (frames 1-94 silent), playing input frame 1"},
      {"300", "delay=300 s=255 first audible output frame: 256 (frames 1-255 silent), playing input frame 1"},
      {"3", "delay=3 s=0 first audible output frame: 1 (frames 1-0 silent), playing input frame 1"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run_process({TAMBORIL_HEADLESS, "delay-demo", "--delay", c.delay});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(last_line(r.out), c.expect);
  }
}

TEST(MakeFixturesDemoTest, WritesTheDefaultModelOnceAndKeepsAnExistingOne) {
  TempDir home;
  const std::string model_dir = home / "quillon-v3/models/zentra2_base";
  const std::string env = "VERDEL_HOME=" + home.path();
  // Uses EXPECT_EQ because a lambda that returns a value can't contain gtest's ASSERT macros,
  // which return void.
  auto run_demo = [&] {
    // Going through env sets VERDEL_HOME for the child process alone, leaving this test's own
    // environment unchanged.
    ProcessResult r = run_process({"/usr/bin/env", env, TAMBORIL_MAKE_FIXTURES, "--demo"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  };
  run_demo();
  struct stat st;
  ASSERT_EQ(::stat((model_dir + "/model.mlxfn").c_str(), &st), 0);
  ASSERT_EQ(::stat((model_dir + "/model_state.safetensors").c_str(), &st), 0);
  EXPECT_NE(testing::read_file(model_dir + "/README.txt").find("NOT a trained model"), std::string::npos);
  ASSERT_EQ(::stat((home / "quillon-v3/resources/sondrel/sondrel_encoder_step.mlxfn").c_str(), &st), 0);
  ASSERT_EQ(::stat((home / "quillon-v3/resources/sondrel/sondrel_encoder_step_state.safetensors").c_str(), &st), 0);
  // Loads what the demo wrote, so the files must be usable and not merely present. The directory
  // is passed explicitly, so this call needs no VERDEL_HOME.
  ProcessResult inspect = run_process({TAMBORIL_HEADLESS, "inspect", model_dir});
  EXPECT_EQ(inspect.exit_code, 0) << inspect.err;

  // Same home as the first run, so the model already exists. Finding it must not be an error:
  // run_demo checks for exit code 0 again.
  ProcessResult again = run_demo();
  EXPECT_NE(again.out.find("left as it is"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace tamboril
