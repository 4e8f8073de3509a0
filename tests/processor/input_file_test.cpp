// The input file reader: 48 kHz stereo float frames from any file libsndfile
// opens, resampled as a stream, with the channel mapping, the end of the
// file, rewinding and the open errors.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "processor/input_file.h"
#include "processor_test_support.h"
#include "support/audio_file.h"

namespace tamboril {
namespace {

using testing::TempDir;

// Channel c of frame i holds (c + 1) * 0.1 * sin(2 pi f i / rate).
std::string write_wav(const std::string& path, int rate, int channels, int frames, double freq) {
  testing::write_audio_file(path, rate, channels, frames, [&](int i, int c) {
    return static_cast<float>((c + 1) * 0.1 * std::sin(2 * M_PI * freq * i / rate));
  });
  return path;
}

// Reads the whole file (until a read yields no frame).
void read_all(InputFile& file, std::vector<float>& L, std::vector<float>& R) {
  std::vector<float> l(1920), r(1920);
  for (;;) {
    int got = 0;
    ASSERT_EQ(file.read(l.data(), r.data(), 1920, got), 0);
    if (got == 0) return;
    L.insert(L.end(), l.begin(), l.begin() + got);
    R.insert(R.end(), r.begin(), r.begin() + got);
  }
}

int rising_zero_crossings(const std::vector<float>& x) {
  int n = 0;
  for (size_t i = 1; i < x.size(); ++i) n += (x[i - 1] < 0.0f && x[i] >= 0.0f);
  return n;
}

TEST(InputFile, ChannelMappingAndRates) {
  TempDir dir;
  struct Case {
    const char* name;
    int rate, channels;
    float right_over_left;  // 1 for a mono file, 2 for the second channel
  } cases[] = {
      {"stereo48k", 48000, 2, 2.0f},
      {"mono44k", 44100, 1, 1.0f},
      {"quad32k", 32000, 4, 2.0f},
      {"stereo96k", 96000, 2, 2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int frames = c.rate * 2;  // two seconds of 440 Hz
    const std::string path = write_wav(dir / (std::string(c.name) + ".wav"), c.rate, c.channels, frames, 440.0);
    InputFile file;
    ASSERT_EQ(file.open(path), 0);
    std::vector<float> L, R;
    read_all(file, L, R);
    // Two seconds at 48 kHz, give or take the resampler's edges.
    EXPECT_NEAR(static_cast<double>(L.size()), 96000.0, 64.0);
    EXPECT_NEAR(rising_zero_crossings(L), 880, 2);
    for (size_t i = 2000; i < L.size() - 2000; i += 97) {
      ASSERT_NEAR(R[i], c.right_over_left * L[i], 1e-4) << i;
    }
    if (c.rate == 48000) {
      // No resampling: the samples come through as they are.
      for (int i = 0; i < frames; i += 101) {
        ASSERT_FLOAT_EQ(L[i], static_cast<float>(0.1 * std::sin(2 * M_PI * 440.0 * i / 48000))) << i;
      }
    }
  }
}

TEST(InputFile, EndOfFileStaysUntilRewoundAndRewindRepeatsTheStream) {
  TempDir dir;
  for (int rate : {48000, 44100}) {
    SCOPED_TRACE(rate);
    InputFile file;
    ASSERT_EQ(file.open(write_wav(dir / ("short" + std::to_string(rate) + ".wav"), rate, 2, 1000, 300.0)), 0);
    std::vector<float> first_L, first_R;
    read_all(file, first_L, first_R);
    ASSERT_GT(first_L.size(), 900u);
    ASSERT_LT(first_L.size(), 1200u);
    std::vector<float> l(1920), r(1920);
    int got = -1;
    EXPECT_EQ(file.read(l.data(), r.data(), 1920, got), 0);
    EXPECT_EQ(got, 0);
    ASSERT_EQ(file.seek_to_start(), 0);
    std::vector<float> again_L, again_R;
    read_all(file, again_L, again_R);
    EXPECT_EQ(again_L, first_L);
    EXPECT_EQ(again_R, first_R);
  }
  // A file without frames reads nothing, before and after a rewind.
  InputFile empty;
  ASSERT_EQ(empty.open(write_wav(dir / "empty.wav", 48000, 2, 0, 0.0)), 0);
  std::vector<float> l(1920), r(1920);
  int got = -1;
  EXPECT_EQ(empty.read(l.data(), r.data(), 1920, got), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(empty.seek_to_start(), 0);
  EXPECT_EQ(empty.read(l.data(), r.data(), 1920, got), 0);
  EXPECT_EQ(got, 0);
}

TEST(InputFile, OpenErrorsAreNonZero) {
  TempDir dir;
  {
    std::FILE* f = std::fopen((dir / "notaudio.wav").c_str(), "w");
    std::fputs("this is a text file, not audio\n", f);
    std::fclose(f);
  }
  InputFile file;
  EXPECT_EQ(file.open(dir / "notaudio.wav"), SF_ERR_UNRECOGNISED_FORMAT);
  EXPECT_FALSE(file.is_open());
  EXPECT_NE(file.open(dir / "missing.wav"), 0);
  EXPECT_FALSE(file.is_open());
  // A closed reader reads nothing.
  std::vector<float> l(16), r(16);
  int got = -1;
  EXPECT_EQ(file.read(l.data(), r.data(), 16, got), 0);
  EXPECT_EQ(got, 0);
}

}  // namespace
}  // namespace tamboril
