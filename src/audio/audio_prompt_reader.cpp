/*
 * Turns a sound file into float samples: libsndfile decodes it, the channels are remixed, soxr
 * converts the rate if it differs, and the result lands in a zero-filled buffer of fixed size. The
 * work is done in local buffers that are moved to the caller at the end, which is how a failure
 * leaves the caller's vector alone. The prompt form is a thin layer over the general reader that
 * fills the tail by repetition. The extension check stands apart and asks libsndfile for its
 * format tables once.
 */
#include "audio/audio_prompt_reader.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <new>
#include <set>

namespace tamboril {
namespace {

constexpr std::uint32_t kPromptRate = 16000;
constexpr std::uint32_t kPromptFrames = 160000;
// Frames decoded beyond what the output needs, so that the resampler's last
// outputs are computed from real input rather than its flush.
constexpr std::int64_t kResampleMargin = 1024;
// The sample buffer grows by this many frames per read, so memory follows the data that really
// arrives and not the length the file's header declares.
constexpr sf_count_t kReadBlock = 65536;

// Lets unique_ptr close the file on the early returns and on an exception as well.
struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// Decodes up to `limit` frames, interleaved with the file's channels.
std::vector<float> decode(SNDFILE* file, int file_channels, std::int64_t limit) {
  std::vector<float> samples;
  std::int64_t frames = 0;
  while (frames < limit) {
    const sf_count_t want = std::min<sf_count_t>(kReadBlock, limit - frames);
    // Room is made for a full block before the read; the resize after the loop cuts off what was
    // not filled. With a limit of 100000 frames the reads ask for 65536 and then 34464.
    samples.resize(static_cast<std::size_t>((frames + want) * file_channels));
    const sf_count_t got = sf_readf_float(file, samples.data() + frames * file_channels, want);
    if (got <= 0) break;
    frames += got;
    // A short read means the end of the file, so no further read is tried.
    if (got < want) break;
  }
  samples.resize(static_cast<std::size_t>(frames * file_channels));
  return samples;
}

// From the file's channels to `channels`: the average of all of them for 1.
std::vector<float> remix(const std::vector<float>& in, int file_channels, std::uint32_t channels) {
  const std::size_t frames = in.size() / static_cast<std::size_t>(file_channels);
  const auto fc = static_cast<std::size_t>(file_channels);
  if (channels == fc) return in;
  std::vector<float> out(frames * channels, 0.0f);
  if (channels == 1) {
    const float scale = 1.0f / static_cast<float>(file_channels);
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < fc; ++c) sum += in[i * fc + c];
      out[i] = sum * scale;
    }
    return out;
  }
  // Neither mono output nor equal counts get here. A mono file is copied to each output channel;
  // otherwise channels keep their index and surplus ones are dropped, so six channels to two keeps
  // the first two without mixing.
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < channels; ++c) {
      if (fc == 1) {
        out[i * channels + c] = in[i];
      } else if (c < fc) {
        out[i * channels + c] = in[i * fc + c];
      }
    }
  }
  return out;
}

}  // namespace

std::uint32_t VerdelReadAudioFile(const std::string& path, double sample_rate, std::uint32_t channels,
                                  std::uint32_t max_frames, std::vector<float>& out) {
  // Written as a negated comparison so that a NaN rate is refused too.
  if (path.empty() || !(sample_rate > 0.0) || channels == 0 || max_frames == 0) return 0;
  try {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file || info.channels <= 0 || info.samplerate <= 0) return 0;
    const double file_rate = info.samplerate;
    // Equal rates skip the converter, and the samples are then passed on unchanged.
    const bool resample = file_rate != sample_rate;

    // Decode only what the output can hold.
    const std::int64_t limit =
        resample ? static_cast<std::int64_t>(std::ceil(max_frames * file_rate / sample_rate)) + kResampleMargin
                 : static_cast<std::int64_t>(max_frames);
    const std::vector<float> decoded = remix(decode(file.get(), info.channels, limit), info.channels, channels);
    const std::size_t frames_in = decoded.size() / channels;
    if (frames_in == 0) return 0;

    std::size_t frames_out = 0;
    std::vector<float> result(static_cast<std::size_t>(max_frames) * channels, 0.0f);
    if (!resample) {
      frames_out = std::min<std::size_t>(frames_in, max_frames);
      std::copy_n(decoded.begin(), frames_out * channels, result.begin());
    } else {
      // A whole file gives exactly round(frames x rate / file rate) frames; a
      // file cut at the decode limit fills the output.
      const bool whole_file = static_cast<std::int64_t>(frames_in) < limit;
      // 48000 frames at 48 kHz become 16000 at 16 kHz. For a file cut at the limit this exceeds
      // max_frames because of the margin: 481024 frames read for 160000 wanted give 160341.
      const auto expected =
          static_cast<std::size_t>(std::llround(static_cast<double>(frames_in) * sample_rate / file_rate));
      frames_out = whole_file ? std::min<std::size_t>(expected, max_frames) : max_frames;
      // A file of a frame or two can round down to nothing: one frame from 48 kHz to 16 kHz is
      // 0.33, which counts as a failure.
      if (frames_out == 0) return 0;
      std::vector<float> converted((expected + 64) * channels, 0.0f);
      const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
      std::size_t done = 0;
      const soxr_error_t error = soxr_oneshot(file_rate, sample_rate, channels, decoded.data(), frames_in, nullptr,
                                              converted.data(), expected + 64, &done, &io, &quality, nullptr);
      if (error != nullptr) return 0;
      // The converter may hand back a frame or so less; the rest stays zero.
      std::copy_n(converted.begin(), std::min(done, frames_out) * channels, result.begin());
    }
    out = std::move(result);
    return static_cast<std::uint32_t>(frames_out);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

bool VerdelReadAudioPromptSamples(const std::string& path, std::vector<float>& out) {
  std::vector<float> samples;
  const std::uint32_t k = VerdelReadAudioFile(path, kPromptRate, 1, kPromptFrames, samples);
  if (k == 0) return false;
  // The index modulo k stays within the decoded part. With k = 48000, samples 48000, 96000 and
  // 144000 each restart the clip, and the last repeat is cut at the end.
  for (std::uint32_t i = k; i < kPromptFrames; ++i) samples[i] = samples[i % k];
  out = std::move(samples);
  return true;
}

bool is_readable_audio_extension(const std::string& extension) {
  // Built on the first call and kept. The library is asked for a count and then for each entry by
  // index, with no file open; the index goes in through the format field.
  static const std::set<std::string> extensions = [] {
    std::set<std::string> out;
    const auto collect = [&out](int count_command, int info_command) {
      int count = 0;
      sf_command(nullptr, count_command, &count, sizeof count);
      for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, info_command, &info, sizeof info) == 0 && info.extension) out.insert(info.extension);
      }
    };
    collect(SFC_GET_FORMAT_MAJOR_COUNT, SFC_GET_FORMAT_MAJOR);
    collect(SFC_GET_SIMPLE_FORMAT_COUNT, SFC_GET_SIMPLE_FORMAT);
    out.erase("raw");
    return out;
  }();
  std::string lower = extension;
  // tolower needs a value in the unsigned char range; a plain char may be negative for bytes above
  // 127.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extensions.count(lower) != 0;
}

}  // namespace tamboril
