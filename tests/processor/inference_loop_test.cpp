// The inference thread played by the developer tool's simulated devices:
// priming, the I/O offset lag and phase continuity, the input-file channel
// layout with the export and token log, the priming time-out, a capacity
// that never fits a frame, the step statistics, live guidance switches,
// the delay-model mute and a microphone stall.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "processor_test_support.h"

namespace tamboril {
namespace {

using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;

struct Stereo {
  std::vector<float> left, right;
};

Stereo read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  Stereo s;
  if (!f) return s;
  std::vector<float> inter(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, inter.data(), info.frames);
  sf_close(f);
  for (sf_count_t i = 0; i < info.frames; ++i) {
    s.left.push_back(inter[static_cast<size_t>(i * info.channels)]);
    s.right.push_back(inter[static_cast<size_t>(i * info.channels + info.channels - 1)]);
  }
  return s;
}

float peak(const std::vector<float>& x, size_t from, size_t to) {
  float m = 0.0f;
  for (size_t i = from; i < to && i < x.size(); ++i) m = std::max(m, std::fabs(x[i]));
  return m;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

long field(const std::string& out, const std::string& name) {
  const size_t at = out.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + name.size() + 2);
}

class InferenceLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_fixtures(dir_.path(), "sine,guided_b1b2,delay_model,enc,audio");
    std::filesystem::create_directories(dir_ / "res");
  }
  ProcessResult run(std::vector<std::string> extra, const std::string& model = "sine") {
    std::vector<std::string> argv = {TAMBORIL_HEADLESS,      "run",         "--model",   dir_ / model, "--encoder",
                                     dir_ / "enc/enc.mlxfn", "--resources", dir_ / "res"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv);
  }
  TempDir dir_;
};

TEST_F(InferenceLoopTest, IoOffsetDelaysThePlayedToneWithoutPhaseJumps) {
  ProcessResult a = run({"--frames", "30", "--io_offset", "0", "--capture", dir_ / "cap0.wav"});
  ProcessResult b = run({"--frames", "30", "--io_offset", "1.5", "--capture", dir_ / "cap15.wav"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_NE(a.out.find("[tamboril] Priming ring buffers..."), std::string::npos);
  EXPECT_EQ(a.err.find("Ring priming timed out"), std::string::npos) << a.err;
  const Stereo c0 = read_wav(dir_ / "cap0.wav");
  const Stereo c15 = read_wav(dir_ / "cap15.wav");
  ASSERT_GE(c0.right.size(), 30u * 1920);
  ASSERT_EQ(c0.right.size(), c15.right.size());
  EXPECT_GT(peak(c0.right, 0, 1920), 0.2f);
  EXPECT_EQ(peak(c15.right, 0, 2880), 0.0f);
  float worst = 0.0f;
  for (size_t i = 2880; i < c0.right.size(); ++i) worst = std::max(worst, std::fabs(c15.right[i] - c0.right[i - 2880]));
  EXPECT_LT(worst, 1e-6f);
  // The state is carried: the largest step between samples at a frame
  // boundary is no larger than inside a frame.
  float inner = 0.0f, boundary = 0.0f;
  for (size_t i = 1; i < 25 * 1920; ++i) {
    const float step = std::fabs(c0.right[i] - c0.right[i - 1]);
    (i % 1920 == 0 ? boundary : inner) = std::max(i % 1920 == 0 ? boundary : inner, step);
  }
  EXPECT_LE(boundary, inner * 1.01f);
}

TEST_F(InferenceLoopTest, OutOfRangeIoOffsetsPlayTheFrameJustGenerated) {
  ProcessResult a = run({"--frames", "8", "--io_offset", "0", "--capture", dir_ / "cap0.wav"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  const Stereo c0 = read_wav(dir_ / "cap0.wav");
  for (const char* offset : {"-3", "nan"}) {
    SCOPED_TRACE(offset);
    ProcessResult b = run({"--frames", "8", "--io_offset", offset, "--capture", dir_ / "capx.wav"});
    ASSERT_EQ(b.exit_code, 0) << b.err;
    const Stereo cx = read_wav(dir_ / "capx.wav");
    EXPECT_EQ(cx.right, c0.right);
  }
  // A huge offset reads the oldest history: silence at the start, no crash.
  ProcessResult h = run({"--frames", "8", "--io_offset", "1e30", "--capture", dir_ / "caph.wav"});
  ASSERT_EQ(h.exit_code, 0) << h.err;
  EXPECT_EQ(peak(read_wav(dir_ / "caph.wav").right, 0, 8 * 1920), 0.0f);
}

TEST_F(InferenceLoopTest, InputFileRunCarriesDryAndGeneratedChannelsAndExports) {
  // Priming ends as soon as three frames are in the rings: a generous
  // time-out makes them three whatever the speed.
  ProcessResult r = run({"--frames", "40", "--prime_timeout", "20000", "--input_file", dir_ / "tone48k.wav",
                         "--capture", dir_ / "cap.wav", "--export", dir_ / "take.wav", "--tokens", dir_ / "t.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Stereo cap = read_wav(dir_ / "cap.wav");
  const Stereo input = read_wav(dir_ / "tone48k.wav");
  ASSERT_GE(cap.left.size(), 4u * 1920);
  // Left: the dry input, mixed to mono, from the file's first frame.
  float worst = 0.0f;
  for (size_t i = 0; i < 3 * 1920; ++i) {
    worst = std::max(worst, std::fabs(cap.left[i] - 0.5f * (input.left[i] + input.right[i])));
  }
  EXPECT_LT(worst, 1e-5f);
  EXPECT_GT(peak(cap.right, 2 * 1920, 3 * 1920), 0.1f);  // the generated tone, 1.5 frames back
  // The export pairs each input frame with the output of six frames before;
  // the three primed frames are not exported, so three silent frames lead.
  const Stereo out = read_wav(dir_ / "take_output.wav");
  ASSERT_GT(out.left.size(), 8u * 1920);
  EXPECT_EQ(peak(out.left, 0, 3 * 1920), 0.0f);
  EXPECT_GT(peak(out.left, 3 * 1920, 4 * 1920), 0.1f);
  // The 40 frames played were all generated, and at most the three more the
  // output rings hold beyond them (6,144 samples): how far the loop got
  // ahead depends on its speed. Every frame generated is exported but the
  // three primed ones; the token log has one record of 8 int32 per frame
  // with input, the primed frames included: it need not line up with the
  // audio export.
  EXPECT_EQ(r.err.find("Ring priming timed out"), std::string::npos) << r.err;
  const long generated = field(r.out, "generated_frames");
  ASSERT_GE(generated, 40) << r.out;
  EXPECT_LE(generated, 43) << r.out;
  EXPECT_EQ(static_cast<long>(out.left.size()), (generated - 3) * 1920);
  EXPECT_EQ(static_cast<long>(std::filesystem::file_size(dir_ / "t.bin")), 32 * generated);
}

TEST_F(InferenceLoopTest, InputFilesShorterThanAFrameLoopAndEmptyOnesEndTheLoop) {
  ProcessResult r =
      run({"--frames", "6", "--io_offset", "0", "--input_file", dir_ / "short.wav", "--capture", dir_ / "cap.wav"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Stereo cap = read_wav(dir_ / "cap.wav");
  const Stereo input = read_wav(dir_ / "short.wav");
  ASSERT_EQ(input.left.size(), 1000u);
  float worst = 0.0f;
  for (size_t i = 0; i < 4 * 1920; ++i) {
    const size_t k = i % 1000;
    worst = std::max(worst, std::fabs(cap.left[i] - 0.5f * (input.left[k] + input.right[k])));
  }
  EXPECT_LT(worst, 1e-5f);

  ProcessResult e = run({"--frames", "4", "--input_file", dir_ / "empty.wav"});
  ASSERT_EQ(e.exit_code, 0) << e.err;
  EXPECT_NE(e.out.find("[tamboril] Audio file is empty.\n"), std::string::npos) << e.out;
  EXPECT_EQ(field(e.out, "generated_frames"), 0);
  EXPECT_EQ(e.err.find("Ring priming timed out"), std::string::npos);
}

TEST_F(InferenceLoopTest, PrimingTimesOutWhenTheTargetCannotBeReached) {
  ProcessResult r = run({"--frames", "2", "--virtual_capacity", "12000", "--prime_timeout", "300"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The level is what the loop reached in 300 ms: whole frames, at most the
  // four that fit in the 8,192-sample ring.
  const std::regex warning(
      R"(\[tamboril\] WARNING: Ring priming timed out after 300 ms \(level=(\d+)/12000 samples\)\. )"
      R"(Latency calibration may read a short output queue\.\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, warning)) << r.err;
  const long level = std::stol(m[1]);
  EXPECT_EQ(level % 1920, 0) << level;
  EXPECT_LE(level, 4 * 1920);
}

TEST_F(InferenceLoopTest, CapacityBelowOneFrameStillStopsPromptly) {
  ProcessResult r = run({"--frames", "10", "--virtual_capacity", "1000", "--stop_after_ms", "200"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(field(r.out, "generated_frames"), 0) << r.out;
  // A loop that waited for room it can never get would not stop at all;
  // the bound is generous so that a loaded machine does not fail the test.
  EXPECT_GE(field(r.out, "stop_ms"), 0);
  EXPECT_LT(field(r.out, "stop_ms"), 5000) << r.out;
}

TEST_F(InferenceLoopTest, StepStatisticsLineEvery250Frames) {
  setenv("ZENTRA_LOG_STEP_STATS", "1", 1);
  ProcessResult r = run({"--frames", "500"});
  unsetenv("ZENTRA_LOG_STEP_STATS");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "[tamboril] step stats (250 steps) frame_ms: avg "), 2) << r.out;
  EXPECT_EQ(count_of(r.out, " | busy_ms: avg "), 2);
  const std::regex line(
      R"(\[tamboril\] step stats \(250 steps\) frame_ms: avg \d+\.\d p50 \d+\.\d p95 \d+\.\d max \d+\.\d \| )"
      R"(busy_ms: avg -?\d+\.\d p50 -?\d+\.\d p95 -?\d+\.\d max -?\d+\.\d\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), line), std::sregex_iterator()), 2) << r.out;
  ProcessResult quiet = run({"--frames", "10"});
  EXPECT_EQ(count_of(quiet.out, "step stats"), 0);
}

TEST_F(InferenceLoopTest, GuidanceTogglesSwitchOnceEachWay) {
  ProcessResult r = run({"--frames", "40", "--io_offset", "0", "--toggle_guidance_at", "10", "--toggle_guidance_at",
                         "20", "--capture", dir_ / "cap.wav"},
                        "guided_b1b2");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "[tamboril] Switched live to batch=1 (standard) in "), 1) << r.out;
  EXPECT_EQ(count_of(r.out, "[tamboril] Switched live to batch=2 (CFG-style logit guidance) in "), 1) << r.out;
  const Stereo cap = read_wav(dir_ / "cap.wav");
  float inner = 0.0f, boundary = 0.0f;
  for (size_t i = 2; i < 35 * 1920 && i < cap.right.size(); ++i) {
    const float step = std::fabs(cap.right[i] - cap.right[i - 1]);
    if (i % 1920 == 0)
      boundary = std::max(boundary, step);
    else
      inner = std::max(inner, step);
  }
  EXPECT_GT(inner, 0.0f);
  EXPECT_LE(boundary, inner * 1.01f);
}

TEST_F(InferenceLoopTest, DelayModelIsMutedAfterStartAndResumeButExported) {
  // The tool's pause is one the loop sees, however slow its frames: it
  // lasts until the loop has gone into it.
  ProcessResult r = run({"--frames", "140", "--io_offset", "0", "--pause_at", "110:5", "--capture", dir_ / "cap.wav",
                         "--export", dir_ / "take.wav"},
                        "delay_model");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Stereo cap = read_wav(dir_ / "cap.wav");
  ASSERT_GE(cap.right.size(), 140u * 1920);
  // The first 100 generated frames are muted, then the tone plays.
  EXPECT_EQ(peak(cap.left, 0, 100 * 1920), 0.0f);
  EXPECT_EQ(peak(cap.right, 0, 100 * 1920), 0.0f);
  EXPECT_GT(peak(cap.right, 100 * 1920, 105 * 1920), 0.1f);
  // After the resume (frame 115 or later) the mute starts again; what the
  // rings held at the pause has played by frame 120.
  EXPECT_EQ(peak(cap.right, 120 * 1920, 140 * 1920), 0.0f);
  const Stereo out = read_wav(dir_ / "take_output.wav");
  EXPECT_GT(peak(out.right, 3 * 1920, 50 * 1920), 0.1f);
}

TEST_F(InferenceLoopTest, MicrophoneStallCountsOneStaleStep) {
  // The simulated devices keep step with the loop (no --realtime): outside
  // the stall the input is always there when the loop reads it; in the
  // stall the loop waits once, gives up, and plays on without input until
  // the input returns. So one stale step, and no backlog to realign,
  // whatever the speed of either thread.
  ProcessResult r = run({"--frames", "25", "--live_sim", dir_ / "tone48k.wav", "--mic_stall_at", "10:5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(field(r.out, "stale_steps"), 1) << r.out;
  EXPECT_EQ(field(r.out, "resync_events"), 0) << r.out;
}

}  // namespace
}  // namespace tamboril
