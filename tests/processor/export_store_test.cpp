/*
 * Fills an in-memory store with synthetic audio frames and tokens, then checks its counts, its
 * recycling of old blocks and the files saved from it. Samples are computed from frame and
 * channel, and a frame's first token is its number, so data read back from a snapshot, a WAV or a
 * token file shows where it came from. The store tests read through snapshots, the exporter tests
 * save to temporary folders and read the files again, and the last test goes the same way through
 * TamborilProcessor. When a snapshot is released matters: it decides whether its blocks can be
 * reused.
 */
#include "processor/export_store.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "processor/exporters.h"
#include "processor/tamboril_processor.h"
#include "processor_test_support.h"

namespace tamboril {
namespace {

using testing::TempDir;

// Samples per channel in one frame: at 48000 Hz, 25 frames make one second.
constexpr size_t kFrame = 1920;

// Frame f of channel c holds value(f, c) everywhere.
float value(long f, int c) { return static_cast<float>(f % 1000) / 1000.0f * (c % 2 ? -1.0f : 1.0f) + 0.001f * c; }

// Appends frames first to first + count - 1, tokens before samples. Neighbouring frames differ by
// 0.001, and so do channels at frame 0, about 33 steps in 16 bits, so a shifted or swapped channel
// shows. Samples repeat after 1000 frames; the first token does not.
void append_frames(ExportStore& store, long first, long count, size_t frame = kFrame) {
  std::vector<float> ch[4];
  for (auto& v : ch) v.resize(frame);
  for (long f = first; f < first + count; ++f) {
    for (int c = 0; c < 4; ++c) std::fill(ch[c].begin(), ch[c].end(), value(f, c));
    const int tokens[8] = {static_cast<int>(f), 1, 2, 3, 4, 5, 6, 7};
    store.append_tokens(tokens, 8);
    store.append(ch[0].data(), ch[1].data(), ch[2].data(), ch[3].data());
  }
}

TEST(ExportStoreTest, CountsAfterNFrames) {
  // The rows sit on the edges: 375 frames fill the first block exactly (375 * 1920 = 720000)
  // without opening a second, and frame 376 opens it. Seconds round down, so 721920 / 48000 =
  // 15.04 gives 15.
  struct Case {
    long frames;
    uint64_t samples;
    size_t blocks;
    size_t tokens;
    int seconds;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {1, 1920, 1, 8, 0},
      {25, 48000, 1, 200, 1},
      {375, 720000, 1, 3000, 15},
      {376, 721920, 2, 3008, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    ExportStore store;
    append_frames(store, 0, c.frames);
    EXPECT_EQ(store.samples(), c.samples);
    EXPECT_EQ(store.block_count(), c.blocks);
    EXPECT_EQ(store.tokens_snapshot().size(), c.tokens);
    EXPECT_EQ(store.seconds(), c.seconds);
    EXPECT_EQ(store.has_export(), c.frames > 0);
  }
}

// The full 30 minutes with the real frame arithmetic, on 4-sample frames so
// that the test does not need 1.4 GB: samples scale by 1920/4.
TEST(ExportStoreTest, FullStoreRecyclesAndTrimsTokens) {
  ExportStore store(375 * 4, 120, 4);
  // 120 blocks of 375 frames hold 45000, so frame 45001 recycles the first block. That leaves 119
  // full blocks and one frame, and (45001 - 375) * 8 = 357008 tokens.
  append_frames(store, 0, 45001, 4);
  EXPECT_EQ(store.block_count(), 120u);
  EXPECT_EQ(store.samples() * (1920 / 4), 85681920u);
  EXPECT_EQ(85681920u, 720000u * 119 + 1920);
  const auto tokens = store.tokens_snapshot();
  EXPECT_EQ(tokens.size(), 357008u);
  EXPECT_EQ(tokens[0], 375);  // the first 375 frames' tokens went with the first block
  std::lock_guard<std::mutex> lock(store.mutex());
  EXPECT_EQ(store.samples_locked() * (1920 / 4), 85681920u);
}

TEST(ExportStoreTest, SnapshotBlocksAreNeverRecycledUnderAnExport) {
  ExportStore store(kFrame * 2, 2);
  append_frames(store, 0, 4);  // two full blocks
  ExportSnapshot snap;
  ASSERT_EQ(store.snapshot(snap), 4 * kFrame);
  ASSERT_EQ(snap.in_L.size(), 2u);
  // Frames 4 to 9 pass through a store of two blocks, so it ends up with 6 to 9, while the
  // snapshot must still read 0 to 3.
  append_frames(store, 4, 6);  // three more blocks' worth: would recycle both
  EXPECT_EQ(snap.in_L[0][0], value(0, 0));
  EXPECT_EQ(snap.out_R[0][kFrame], value(1, 3));
  EXPECT_EQ(snap.in_R[1][kFrame * 2 - 1], value(3, 1));
  ExportSnapshot now;
  EXPECT_EQ(store.snapshot(now), 4 * kFrame);
  EXPECT_EQ(now.in_L[0][0], value(6, 0));
  EXPECT_EQ(now.in_L[1][kFrame], value(9, 0));
  // Without a snapshot held, blocks are reused in place.
  snap = ExportSnapshot{};
  // Kept as an address to compare, not to read through: the snapshot is dropped on the next line
  // so that the block is free again. Frames 10 and 11 then fill one block, which must be the one
  // that held 6 and 7, now in the newest place.
  const float* oldest = now.in_L[0].get();
  now = ExportSnapshot{};
  append_frames(store, 10, 2);
  store.snapshot(now);
  EXPECT_EQ(now.in_L[1].get(), oldest);
  store.clear();
  EXPECT_EQ(store.samples(), 0u);
  EXPECT_TRUE(store.tokens_snapshot().empty());
  EXPECT_FALSE(store.has_export());
}

TEST(ExportStoreTest, RejectsBlocksThatDoNotHoldWholeFrames) {
  EXPECT_THROW(ExportStore(1000, 2, 1920), std::invalid_argument);
  EXPECT_THROW(ExportStore(0, 2, 1920), std::invalid_argument);
}

struct Wav {
  SF_INFO info{};
  std::vector<short> samples;
};

// A file that cannot be opened gives zeroed info and no samples, so the caller's checks fail
// rather than this helper.
Wav read_wav(const std::string& path) {
  Wav w;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &w.info);
  if (!f) return w;
  w.samples.resize(static_cast<size_t>(w.info.frames) * w.info.channels);
  sf_readf_short(f, w.samples.data(), w.info.frames);
  sf_close(f);
  return w;
}

short pcm(float v) { return static_cast<short>(std::lrint(v * 32767.0f)); }

TEST(ExportersTest, ThreeWavFilesInChunks) {
  TempDir dir;
  ExportStore store(kFrame * 4, 120);
  append_frames(store, 0, 10);  // three chunks: 4 + 4 + 2 frames
  ASSERT_TRUE(save_audio(store, dir / "take.wav"));
  const Wav mix = read_wav(dir / "take.wav"), in = read_wav(dir / "take_input.wav"),
            out = read_wav(dir / "take_output.wav");
  for (const Wav* w : {&mix, &in, &out}) {
    EXPECT_EQ(w->info.samplerate, 48000);
    EXPECT_EQ(w->info.channels, 2);
    EXPECT_EQ(w->info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(w->info.frames, static_cast<sf_count_t>(10 * kFrame));
  }
  // The first and last frames of the first block, the first of the second, and the last of the
  // short third, where a chunk written at the wrong place would show.
  for (long f : {0L, 3L, 4L, 9L}) {
    const size_t t = f * kFrame + 7;
    EXPECT_NEAR(in.samples[2 * t], pcm(value(f, 0)), 1) << f;
    EXPECT_NEAR(in.samples[2 * t + 1], pcm(value(f, 1)), 1) << f;
    EXPECT_NEAR(out.samples[2 * t], pcm(value(f, 2)), 1) << f;
    EXPECT_NEAR(out.samples[2 * t + 1], pcm(value(f, 3)), 1) << f;
    // The mix carries the mean of both inputs on its left and the mean of both outputs on its
    // right. For frame 4 the left is (0.004 - 0.003) / 2 = 0.0005, which is 16 in 16 bits.
    EXPECT_NEAR(mix.samples[2 * t], pcm((value(f, 0) + value(f, 1)) * 0.5f), 1) << f;
    EXPECT_NEAR(mix.samples[2 * t + 1], pcm((value(f, 2) + value(f, 3)) * 0.5f), 1) << f;
  }
}

TEST(ExportersTest, OutOfRangeSamplesClipInsteadOfWrapping) {
  TempDir dir;
  ExportStore store(kFrame * 4, 2);
  // NaN has no 16-bit value and must come out as 0. The low side may end at -32767 or -32768.
  std::vector<float> hi(kFrame, 1.5f), lo(kFrame, -3.0f), zero(kFrame, 0.0f), nan(kFrame, std::nanf(""));
  store.append(zero.data(), nan.data(), hi.data(), lo.data());
  ASSERT_TRUE(save_audio(store, dir / "clip"));
  const Wav in = read_wav(dir / "clip_input.wav"), out = read_wav(dir / "clip_output.wav");
  ASSERT_EQ(out.samples.size(), 2 * kFrame);
  for (size_t t = 0; t < kFrame; ++t) {
    ASSERT_EQ(out.samples[2 * t], 32767);
    ASSERT_LE(out.samples[2 * t + 1], -32767);
    ASSERT_EQ(in.samples[2 * t + 1], 0);
  }
}

TEST(ExportersTest, StemAndEmptyStore) {
  // Only the last extension goes; a dot in a folder name or at the start of the file name does not
  // count as one.
  EXPECT_EQ(export_stem("/x/take.wav"), "/x/take");
  EXPECT_EQ(export_stem("/x/take.a.wav"), "/x/take.a");
  EXPECT_EQ(export_stem("/x.d/take"), "/x.d/take");
  EXPECT_EQ(export_stem("take"), "take");
  EXPECT_EQ(export_stem("/x/.hidden"), "/x/.hidden");

  TempDir dir;
  ExportStore store(kFrame, 2);
  // Saving an empty store fails and must not leave an empty file at the path.
  EXPECT_FALSE(save_audio(store, dir / "a.wav"));
  EXPECT_FALSE(save_tokens(store, dir / "t.bin"));
  struct stat st;
  EXPECT_NE(::stat((dir / "a.wav").c_str(), &st), 0);
  EXPECT_NE(::stat((dir / "t.bin").c_str(), &st), 0);
}

TEST(ExportersTest, TokenFileIsRawLittleEndianInt32) {
  TempDir dir;
  ExportStore store(kFrame * 4, 2);
  append_frames(store, 0, 3);
  const int negative[8] = {-2, 1023, 0, 0, 0, 0, 0, 0};
  store.append_tokens(negative, 8);
  ASSERT_TRUE(save_tokens(store, dir / "t.bin"));
  const std::string bytes = testing::read_file(dir / "t.bin");
  ASSERT_EQ(bytes.size(), 4u * 8 * 4);
  auto at = [&](size_t i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
    // Built byte by byte, so the check does not depend on the host's byte order. The top byte is
    // shifted as unsigned because a set high bit would not fit an int.
    return static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
  };
  // Eight tokens a frame: index 8 is frame 1's number and index 9 its constant second token. Index
  // 24 starts the negative row.
  EXPECT_EQ(at(8), 1);
  EXPECT_EQ(at(9), 1);
  EXPECT_EQ(at(16), 2);
  EXPECT_EQ(at(24), -2);
  EXPECT_EQ(at(25), 1023);
  // Saving again truncates.
  ASSERT_TRUE(save_tokens(store, dir / "t.bin"));
  EXPECT_EQ(testing::read_file(dir / "t.bin").size(), 4u * 8 * 4);
}

TEST(ExportersTest, FailedWritesAreReportedAsFailures) {
  ExportStore store(kFrame * 4, 2);
  append_frames(store, 0, 8);
  // A full disk: the write or the close fails.
  EXPECT_FALSE(save_tokens(store, "/dev/full"));
  TempDir dir;
  EXPECT_FALSE(save_tokens(store, dir / "missing/t.bin"));
  EXPECT_FALSE(save_audio(store, dir / "missing/a.wav"));

  // A file size limit makes the audio writes fail part-way; run it in a child
  // so the limit does not leak into the rest of the test.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignored, so that a write past the limit returns an error instead of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      20000, 20000
    };
    setrlimit(RLIMIT_FSIZE, &lim);
    // The 8 frames need 61440 bytes of samples per file, well past 20000. _exit skips destructors
    // and exit handlers, which belong to the parent; status 3 means the save reported failure.
    _exit(save_audio(store, dir / "big.wav") ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ProcessorExportTest, ProcessorStoreAndExporters) {
  TamborilProcessor p;
  EXPECT_FALSE(p.has_export());
  EXPECT_EQ(p.export_seconds(), 0);
  EXPECT_TRUE(p.encoded_tokens_snapshot().empty());
  std::vector<float> in(kFrame, 0.5f), out(kFrame, -0.5f);
  // 30 frames are 57600 samples, 1.2 seconds, reported as 1.
  for (int f = 0; f < 30; ++f) p.append_export(in.data(), in.data(), out.data(), out.data());
  const int tokens[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  p.export_store_.append_tokens(tokens, 8);
  EXPECT_TRUE(p.has_export());
  EXPECT_EQ(p.export_seconds(), 1);
  ExportSnapshot snap;
  EXPECT_EQ(p.export_snapshot(snap), 30 * kFrame);
  {
    // samples_locked-style reads expect the caller to hold the mutex; the braces release it before
    // the saves below.
    std::lock_guard<std::mutex> lock(p.export_store_.mutex());
    EXPECT_EQ(p.export_samples_locked(), 30 * kFrame);
  }
  TempDir dir;
  EXPECT_TRUE(TamborilSaveAudio(p, dir / "p.wav"));
  EXPECT_TRUE(TamborilSaveTokens(p, dir / "p.bin"));
  EXPECT_EQ(testing::read_file(dir / "p.bin").size(), 32u);
}

}  // namespace
}  // namespace tamboril
