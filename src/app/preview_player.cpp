/*
 * Decodes a whole audio file into two per-channel sample vectors, then plays them from a render
 * callback on an output stream. create() runs decodeStereo, resamples if the rate differs, and
 * splits the interleaved result before a player object exists. From then on the samples are
 * constant, and the main thread and render() share only position_ and finished_. play() rewinds if
 * needed and opens the stream, render() advances and marks the end, and stop() destroys the
 * stream.
 */
#include "app/preview_player.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tamboril::app {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// Counted in frames, not samples: the block buffer is this many times the channel count, so a
// stereo file reads up to 131072 floats at a time.
constexpr sf_count_t kReadBlock = 65536;

// The whole file as interleaved stereo at its own rate.
bool decodeStereo(const std::string& path, std::vector<float>* stereo, double* rate, std::string* error) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  // A failed open leaves no handle to ask, so the message comes from libsndfile's global error,
  // read with a null handle.
  if (!file) {
    *error = sf_strerror(nullptr);
    return false;
  }
  if (info.channels <= 0 || info.samplerate <= 0) {
    *error = "unusable audio format";
    return false;
  }
  const auto channels = static_cast<size_t>(info.channels);
  std::vector<float> block(static_cast<size_t>(kReadBlock) * channels);
  stereo->clear();
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), kReadBlock);
    if (got <= 0) break;
    // Mono is copied to both sides; channels after the second are dropped.
    for (sf_count_t i = 0; i < got; ++i) {
      const float* frame = block.data() + static_cast<size_t>(i) * channels;
      stereo->push_back(frame[0]);
      stereo->push_back(channels > 1 ? frame[1] : frame[0]);
    }
    if (got < kReadBlock) break;
  }
  // The loop ends the same way at the end of the file and on a read error, so only this check
  // tells a complete decode from a broken one.
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
    *error = sf_strerror(file.get());
    return false;
  }
  if (stereo->empty()) {
    *error = "the file holds no audio";
    return false;
  }
  *rate = info.samplerate;
  return true;
}

bool resampleStereo(std::vector<float>* stereo, double from_rate, std::string* error) {
  const size_t in_frames = stereo->size() / 2;
  // Rounded up, with 16 frames to spare: 44100 frames at 44100 Hz give room for 48016.
  const auto out_capacity =
      static_cast<size_t>(std::ceil(static_cast<double>(in_frames) * PreviewPlayer::kSampleRate / from_rate)) + 16;
  std::vector<float> out(out_capacity * 2);
  size_t done_in = 0, done_out = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_error_t failed = soxr_oneshot(from_rate, PreviewPlayer::kSampleRate, 2, stereo->data(), in_frames,
                                           &done_in, out.data(), out_capacity, &done_out, &io, &quality, nullptr);
  if (failed) {
    *error = failed;
    return false;
  }
  // The buffer was sized by estimate; cutting it to the frames really written keeps its unused
  // tail out of the clip.
  out.resize(done_out * 2);
  stereo->swap(out);
  return true;
}

}  // namespace

std::unique_ptr<PreviewPlayer> PreviewPlayer::create(const std::string& path,
                                                     std::shared_ptr<audio::DeviceBackend> backend,
                                                     std::string* error) {
  std::string failure;
  std::vector<float> stereo;
  double rate = 0.0;
  if (!decodeStereo(path, &stereo, &rate, &failure) ||
      (rate != kSampleRate && !resampleStereo(&stereo, rate, &failure))) {
    if (error) *error = failure;
    return nullptr;
  }
  if (!backend) {
    if (error) *error = "no audio output";
    return nullptr;
  }
  const size_t frames = stereo.size() / 2;
  std::vector<float> left(frames), right(frames);
  for (size_t i = 0; i < frames; ++i) {
    left[i] = stereo[2 * i];
    right[i] = stereo[2 * i + 1];
  }
  return std::unique_ptr<PreviewPlayer>(new PreviewPlayer(std::move(backend), std::move(left), std::move(right)));
}

PreviewPlayer::PreviewPlayer(std::shared_ptr<audio::DeviceBackend> backend, std::vector<float> left,
                             std::vector<float> right)
    : backend_(std::move(backend)), left_(std::move(left)), right_(std::move(right)), frames_(left_.size()) {}

// The stream's callback captures this, so the stream has to go before the samples it reads.
PreviewPlayer::~PreviewPlayer() { stop(); }

bool PreviewPlayer::play() {
  // While playing, the open stream is kept even if another device has been chosen since; switching
  // takes a stop() first.
  if (stream_ && stream_->running() && !finished_.load()) return true;
  // A stream that ran to the end is still open. Closing it here also means no callback can move
  // position_ while it is rewound below.
  stop();
  const std::string uid = device_uid_.empty() ? backend_->default_device_uid(false) : device_uid_;
  const std::vector<audio::DeviceInfo> outputs = backend_->list_devices(false);
  const auto device =
      std::find_if(outputs.begin(), outputs.end(), [&](const audio::DeviceInfo& d) { return d.uid == uid; });
  if (uid.empty() || device == outputs.end()) return false;

  if (finished_.load() || position_.load() >= frames_) position_.store(0);
  finished_.store(false);
  std::string failure;
  stream_ = backend_->open_output(
      *device, [this](float* l, float* r, std::uint32_t n, std::uint64_t) { render(l, r, n); }, [] {}, &failure);
  if (!stream_) return false;
  if (!stream_->start(&failure)) {
    stream_.reset();
    return false;
  }
  return true;
}

void PreviewPlayer::stop() {
  if (!stream_) return;
  stream_->pause();
  stream_.reset();  // no render call runs after this
}

bool PreviewPlayer::isPlaying() const { return stream_ && stream_->running() && !finished_.load(); }

double PreviewPlayer::currentTime() const { return static_cast<double>(position_.load()) / kSampleRate; }

void PreviewPlayer::setCurrentTime(double seconds) {
  // Clamped while still a double, so a huge time cannot overflow the integer conversion. 1.5 s
  // gives frame 72000; negative times and NaN give 0.
  const double frame = std::round(std::max(0.0, seconds) * kSampleRate);
  const auto clamped = static_cast<std::uint64_t>(std::min(frame, static_cast<double>(frames_)));
  position_.store(clamped);
  // A stream still running after the end carries on from the new position without another play().
  finished_.store(false);
}

void PreviewPlayer::render(float* left, float* right, std::uint32_t frames) {
  const std::uint64_t pos = position_.load(std::memory_order_relaxed);
  // With 1000 frames in all, position 900 and 256 requested, n is 100 and the other 156 are filled
  // with silence. The comparison comes first because the unsigned subtraction would wrap past the
  // end.
  const std::uint64_t n = pos < frames_ ? std::min<std::uint64_t>(frames, frames_ - pos) : 0;
  if (n > 0) {
    std::memcpy(left, left_.data() + pos, n * sizeof(float));
    std::memcpy(right, right_.data() + pos, n * sizeof(float));
  }
  std::fill(left + n, left + frames, 0.0f);
  std::fill(right + n, right + frames, 0.0f);
  // A position set by the main thread meanwhile wins over this advance.
  std::uint64_t expected = pos;
  // If the exchange fails, the end is not marked either, so a seek made during the last block is
  // not taken for the end of the file.
  if (position_.compare_exchange_strong(expected, pos + n, std::memory_order_relaxed) && pos + n >= frames_) {
    finished_.store(true, std::memory_order_release);
  }
}

}  // namespace tamboril::app
