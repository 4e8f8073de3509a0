// The bundle's demo clips, as the processor plays them in place of live
// input: each one opens, is 48 kHz stereo, lasts eight seconds, and carries
// sound all the way through (no silent second) without clipping; the three
// clips differ.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "processor/input_file.h"

namespace tamboril {
namespace {

TEST(DemoClips, EachClipPlaysAsAnInputFile) {
  std::vector<std::vector<float>> clips;
  for (int n = 1; n <= 3; ++n) {
    const std::string path = std::string(TAMBORIL_BUNDLE_DIR_PATH) + "/demo/demo" + std::to_string(n) + ".flac";
    SCOPED_TRACE(path);
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    sf_close(file);

    InputFile input;
    ASSERT_EQ(input.open(path), 0);
    EXPECT_EQ(input.source_rate(), 48000);
    EXPECT_EQ(input.source_channels(), 2);
    EXPECT_EQ(input.source_frames(), 8 * 48000);
    std::vector<float> left, right;
    std::vector<float> l(4096), r(4096);
    for (;;) {
      int got = 0;
      ASSERT_EQ(input.read(l.data(), r.data(), 4096, got), 0);
      if (got == 0) break;
      left.insert(left.end(), l.begin(), l.begin() + got);
      right.insert(right.end(), r.begin(), r.begin() + got);
    }
    ASSERT_EQ(left.size(), 8u * 48000);
    float peak = 0.0f;
    for (size_t i = 0; i < left.size(); ++i) peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    EXPECT_NEAR(peak, 0.708f, 0.01f);  // normalised to -3 dBFS
    for (size_t second = 0; second < 8; ++second) {
      double sum = 0.0;
      for (size_t i = second * 48000; i < (second + 1) * 48000; ++i) sum += left[i] * left[i];
      EXPECT_GT(std::sqrt(sum / 48000), 0.03) << "second " << second;  // above -30 dBFS
    }
    clips.push_back(left);
  }
  ASSERT_EQ(clips.size(), 3u);
  for (size_t a = 0; a < clips.size(); ++a) {
    for (size_t b = a + 1; b < clips.size(); ++b) {
      double diff = 0.0;
      for (size_t i = 0; i < clips[a].size(); ++i) diff += std::fabs(clips[a][i] - clips[b][i]);
      EXPECT_GT(diff / clips[a].size(), 0.01) << "demo" << a + 1 << " and demo" << b + 1;
    }
  }
}

}  // namespace
}  // namespace tamboril
