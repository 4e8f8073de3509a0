#pragma once
// Audio files for tests, written with libsndfile.

#include <sndfile.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamboril::testing {

// Writes `frames` frames of `channels` channels to `path` as `format`
// (32-bit float WAV, an exact round trip, unless told); sample(frame,
// channel). Throws std::runtime_error when the file cannot be written.
inline void write_audio_file(const std::string& path, int rate, int channels, int frames,
                             const std::function<float(int, int)>& sample,
                             int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  std::vector<float> data(static_cast<size_t>(frames) * static_cast<size_t>(channels));
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      data[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(c)] = sample(i, c);
  const sf_count_t written = sf_writef_float(file, data.data(), frames);
  sf_close(file);
  if (written != frames) throw std::runtime_error("short write to " + path);
}

}  // namespace tamboril::testing
