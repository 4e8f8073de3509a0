/*
 * Checks two readers of audio files against signals whose samples can be computed.
 * VerdelReadAudioFile returns the number of frames read and fills an interleaved buffer sized to
 * the frame limit, with zeros after the clip; VerdelReadAudioPromptSamples fills 160000 mono
 * samples at 16 kHz, ten seconds, by repeating a shorter clip. Tests write or synthesize a file in
 * the fixture's temporary directory, decode it, then compare sample by sample with tone()
 * evaluated at the output rate. Where the file comes from sox or a lossy encoder, they measure
 * amplitude with component() instead.
 */
#include "audio/audio_prompt_reader.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "support/audio_file.h"

namespace tamboril {
namespace {

namespace fs = std::filesystem;

// The index counts frames at the given rate, so evaluating the same pitch at the source rate and
// at the output rate gives the signal before and after ideal resampling, with no time shift
// allowed.
float tone(double hz, double rate, int i) {
  return static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / rate));
}

// Amplitude of the `hz` component of x[from, to) at 16 kHz.
double component(const std::vector<float>& x, double hz, std::size_t from, std::size_t to) {
  // Correlating with both sine and cosine makes the result independent of phase. The range should
  // span whole cycles: 16000 samples hold exactly 440 cycles of 440 Hz and 880 of 880 Hz, so
  // neither tone leaks into the other's reading.
  double s = 0.0, c = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0;
    s += x[i] * std::sin(phase);
    c += x[i] * std::cos(phase);
  }
  return 2.0 * std::hypot(s, c) / static_cast<double>(to - from);
}

class AudioPromptReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the string must be writable, and dir_ is taken from it
    // only afterwards.
    std::string pattern = (fs::temp_directory_path() / "tamboril-prompt-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed assertion here returns from this helper only; the calling test carries on.
  void sox(const std::string& args) {
    const std::string command = "sox " + args + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  fs::path dir_;
};

TEST_F(AudioPromptReader, StereoCdRateClipIsAveragedResampledAndRepeated) {
  // 3 s at 44.1 kHz: 440 Hz at 0.6 on the left, at 0.2 on the right.
  const fs::path path = dir_ / "stereo.wav";
  tamboril::testing::write_audio_file(path, 44100, 2, 3 * 44100,
                                      [](int i, int c) { return (c == 0 ? 0.6f : 0.2f) * tone(440, 44100, i); });

  std::vector<float> clip;
  EXPECT_EQ(VerdelReadAudioFile(path.string(), 16000, 1, 160000, clip), 48000u);
  ASSERT_EQ(clip.size(), 160000u);
  EXPECT_EQ(clip[48000], 0.0f);  // zeros after the frames read
  // The averaged amplitude is (0.6 + 0.2) / 2 = 0.4. The first and last 200 frames are skipped
  // because the resampler has no signal beyond the clip's ends to work with.
  for (int i = 200; i < 47800; ++i) {
    ASSERT_NEAR(clip[i], 0.4f * tone(440, 16000, i), 2e-3f) << i;
  }

  std::vector<float> prompt;
  ASSERT_TRUE(VerdelReadAudioPromptSamples(path.string(), prompt));
  ASSERT_EQ(prompt.size(), 160000u);
  EXPECT_EQ(prompt[48000], prompt[0]);
  // Index 100000 is two full repeats of 48000 plus 4000. The fourth repeat is cut short, as 160000
  // = 3 * 48000 + 16000.
  EXPECT_EQ(prompt[100000], prompt[4000]);
  EXPECT_EQ(prompt[159999], prompt[159999 - 3 * 48000]);
  for (int i = 0; i < 48000; i += 997) EXPECT_EQ(prompt[i], clip[i]) << i;
}

TEST_F(AudioPromptReader, LongFileGivesItsFirstTenSeconds) {
  // 20 s made by sox: 10 s of 440 Hz, then 10 s of 880 Hz, stereo FLAC.
  const fs::path path = dir_ / "long.flac";
  // The colon starts a second effects chain whose output follows the first in the same file.
  sox("-n -r 48000 -c 2 -b 16 " + path.string() + " synth 10 sine 440 vol 0.5 : synth 10 sine 880 vol 0.5");

  std::vector<float> clip;
  EXPECT_EQ(VerdelReadAudioFile(path.string(), 16000, 1, 160000, clip), 160000u);
  std::vector<float> prompt;
  ASSERT_TRUE(VerdelReadAudioPromptSamples(path.string(), prompt));
  ASSERT_EQ(prompt.size(), 160000u);
  EXPECT_EQ(prompt, clip);
  // 440 Hz up to the very end: the second half of the file is not there.
  EXPECT_NEAR(component(prompt, 440, 1000, 17000), 0.5, 0.01);
  EXPECT_NEAR(component(prompt, 440, 143000, 159000), 0.5, 0.01);
  EXPECT_LT(component(prompt, 880, 143000, 159000), 0.01);
}

TEST_F(AudioPromptReader, MonoFileAtThePromptRateIsReadAsIs) {
  // Noise has no period to hide behind: a shift by even one sample would break the exact
  // comparison below, which a tone might survive.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
  std::vector<float> source(32000);
  for (float& v : source) v = dist(rng);
  const fs::path path = dir_ / "mono.wav";
  tamboril::testing::write_audio_file(path, 16000, 1, 32000, [&](int i, int) { return source[i]; });

  std::vector<float> prompt;
  ASSERT_TRUE(VerdelReadAudioPromptSamples(path.string(), prompt));
  ASSERT_EQ(prompt.size(), 160000u);
  // Two seconds fit exactly five times into the prompt.
  for (std::size_t i = 0; i < prompt.size(); ++i) ASSERT_EQ(prompt[i], source[i % 32000]) << i;
}

TEST_F(AudioPromptReader, OtherContainersDecode) {
  // Ogg Vorbis by sox, MP3 by libsndfile's encoder: about 3 s of 440 Hz.
  const fs::path ogg = dir_ / "tone.ogg";
  sox("-n -r 44100 -c 1 " + ogg.string() + " synth 3 sine 440 vol 0.5");
  const fs::path mp3 = dir_ / "tone.mp3";
  SF_INFO probe{};
  probe.samplerate = 44100;
  probe.channels = 1;
  probe.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  // MP3 encoding depends on how libsndfile was built, so that half of the test is skipped where
  // the format is refused.
  const bool can_write_mp3 = sf_format_check(&probe) != 0;
  if (can_write_mp3) {
    tamboril::testing::write_audio_file(
        mp3, 44100, 1, 3 * 44100, [](int i, int) { return 0.5f * tone(440, 44100, i); },
        SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
  }
  for (const fs::path& path : {ogg, mp3}) {
    if (path == mp3 && !can_write_mp3) continue;
    std::vector<float> clip;
    const std::uint32_t frames = VerdelReadAudioFile(path.string(), 16000, 1, 160000, clip);
    // Lossy codecs may pad or trim the ends, hence a margin of 1500 frames, about 94 ms. The
    // resulting delay would also upset a sample-by-sample comparison, so amplitude is measured
    // instead.
    EXPECT_NEAR(static_cast<double>(frames), 48000.0, 1500.0) << path;
    EXPECT_NEAR(component(clip, 440, 8000, 40000), 0.5, 0.02) << path;
  }
}

TEST_F(AudioPromptReader, GeneralReaderKeepsChannelsAndCutsAtTheLimit) {
  const fs::path path = dir_ / "stereo.wav";
  // 24-bit samples have a step of about 1.2e-7, fine enough for the 1e-6 tolerance below; 16-bit
  // ones would not be.
  tamboril::testing::write_audio_file(
      path, 48000, 2, 48000, [](int i, int c) { return (c == 0 ? 0.5f : -0.25f) * tone(1000, 48000, i); },
      SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  std::vector<float> both;
  EXPECT_EQ(VerdelReadAudioFile(path.string(), 48000, 2, 1000, both), 1000u);
  ASSERT_EQ(both.size(), 2000u);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_NEAR(both[2 * i], 0.5f * tone(1000, 48000, i), 1e-6f);
    ASSERT_NEAR(both[2 * i + 1], -0.25f * tone(1000, 48000, i), 1e-6f);
  }
  // Resampled to 24 kHz, 3 channels: the third is silent.
  std::vector<float> three;
  EXPECT_EQ(VerdelReadAudioFile(path.string(), 24000, 3, 30000, three), 24000u);
  // The buffer covers the limit, 30000 frames of 3 channels, though the one-second file yields
  // only 24000.
  ASSERT_EQ(three.size(), 90000u);
  for (int i = 100; i < 23900; i += 7) {
    ASSERT_NEAR(three[3 * i], 0.5f * tone(1000, 24000, i), 2e-3f) << i;
    ASSERT_EQ(three[3 * i + 2], 0.0f);
  }
  EXPECT_EQ(three[3 * 24000], 0.0f);
}

TEST_F(AudioPromptReader, FailuresLeaveTheOutputUntouched) {
  // This temporary stream closes at the end of the statement, and the m4a stream at the end of its
  // block, so both files are complete on disk before the readers open them.
  std::ofstream(dir_ / "notes.txt") << "not audio at all\n";
  {
    // The start of an MPEG-4 audio file: a container this reader cannot decode.
    std::ofstream m4a(dir_ / "clip.m4a", std::ios::binary);
    // The literal is split because a hex escape takes every hex digit that follows: joined, the f
    // would become part of \x20.
    const char box[] =
        "\0\0\0\x20"
        "ftypM4A \0\0\0\0M4A mp42isom\0\0\0\0";
    // The length comes from the array, as the embedded zeros would end a C string early; the
    // subtraction drops the terminating zero.
    m4a.write(box, sizeof box - 1);
  }
  // A valid file with no frames counts as a failure too, as there is nothing to repeat.
  tamboril::testing::write_audio_file(dir_ / "empty.wav", 16000, 1, 0, [](int, int) { return 0.0f; });
  for (const std::string& path :
       {(dir_ / "missing.wav").string(), (dir_ / "notes.txt").string(), (dir_ / "clip.m4a").string(),
        (dir_ / "empty.wav").string(), dir_.string(), std::string()}) {
    std::vector<float> out = {1.0f, 2.0f, 3.0f};
    EXPECT_FALSE(VerdelReadAudioPromptSamples(path, out)) << path;
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 3.0f})) << path;
    EXPECT_EQ(VerdelReadAudioFile(path, 16000, 1, 100, out), 0u) << path;
    EXPECT_EQ(out.size(), 3u);
  }
}

}  // namespace
}  // namespace tamboril
