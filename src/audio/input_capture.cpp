/*
 * Takes interleaved device input, meters it, picks two channels and delivers them at 48 kHz to the
 * microphone rings and, during a run, to the calibration engine. configure() must succeed first:
 * it sizes the buffers and makes a converter if the device rate differs. Each process() call then
 * works chunk by chunk, through convert_chunk() or directly, and both paths end in push_chunk().
 * No lock guards the buffers, so configure() and release() must not overlap process(); peaks and
 * switches are atomics.
 */
#include "audio/input_capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tamboril::audio {

// Mode 2 gives channel 1 on both sides, mode -3 gives the pair 2 and 3, and mode 0 gives 0 and 1.
std::pair<int, int> input_source_channels(int mode, int channels) {
  int left = 0;
  int right = 1;
  if (mode > 0) {
    left = right = mode - 1;
  } else if (mode < 0) {
    left = -mode - 1;
    right = -mode;
  }
  // Left is settled first because right falls back to it: a mono device in mode 0 yields 0 and 0,
  // so process() never reads past a frame.
  if (left >= channels) left = 0;
  if (right >= channels) right = left;
  return {left, right};
}

std::uint32_t resampled_capacity_for(double device_rate) {
  return static_cast<std::uint32_t>(std::ceil(InputCapture::kTargetRate / device_rate * InputCapture::kChunkFrames)) +
         32;
}

namespace {

// Medium quality, as the capture chain asks for; the sinc converters keep
// all their working memory from creation on.
SRC_STATE* make_converter() {
  int error = 0;
  SRC_STATE* converter = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &error);
  return error == 0 ? converter : nullptr;
}

// Raises `peak` to `value` when it is larger; never lowers it.
void raise_peak(std::atomic<float>& peak, float value) {
  float current = peak.load();
  // A failed exchange reloads `current`, so the loop ends as soon as another thread has stored
  // something at least as large.
  while (value > current && !peak.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

InputCapture::InputCapture(const InputSinks& sinks) : sinks_(sinks) {}

InputCapture::~InputCapture() { release(); }

bool InputCapture::configure(double rate, std::uint32_t channels, std::uint32_t max_frames, std::string* log_line) {
  release();
  // Written as a negation so that a NaN rate is refused too; after the release above, process()
  // then ignores its input.
  if (channels == 0 || !(rate > 0.0)) return false;
  capture_left_buf_.assign(kChunkFrames, 0.0f);
  capture_right_buf_.assign(kChunkFrames, 0.0f);
  chunk_frames_ = kChunkFrames;
  // A rate within half a hertz of the target counts as equal and skips the converter.
  if (std::fabs(rate - kTargetRate) > 0.5) {
    const std::uint32_t capacity = resampled_capacity_for(rate);
    converter_ = make_converter();
    if (converter_ == nullptr) {
      if (log_line) {
        char text[128];
        std::snprintf(text, sizeof text, "[tamboril] Failed to build the %.0f Hz -> 48000 Hz input converter.", rate);
        *log_line = text;
      }
      release();
      return false;
    }
    ratio_ = kTargetRate / rate;
    resampled_left_buf_.assign(capacity, 0.0f);
    resampled_right_buf_.assign(capacity, 0.0f);
    resampled_left_ = resampled_left_buf_.data();
    resampled_right_ = resampled_right_buf_.data();
    convert_in_.assign(2 * static_cast<size_t>(kChunkFrames), 0.0f);
    convert_out_.assign(2 * static_cast<size_t>(capacity), 0.0f);
    if (log_line) {
      char text[128];
      std::snprintf(text, sizeof text, "[tamboril] Resampling input %.0f Hz -> 48000 Hz.", rate);
      *log_line = text;
    }
  }
  rate_ = rate;
  channels_ = channels;
  max_frames_ = max_frames;
  capture_left_ = capture_left_buf_.data();
  capture_right_ = capture_right_buf_.data();
  return true;
}

// Nulling capture_left_ is what turns process() into a no-op until the next successful
// configure().
void InputCapture::release() {
  capture_left_ = capture_right_ = resampled_left_ = resampled_right_ = nullptr;
  chunk_frames_ = 0;
  channels_ = 0;
  max_frames_ = 0;
  rate_ = 0.0;
  capture_left_buf_.clear();
  capture_right_buf_.clear();
  resampled_left_buf_.clear();
  resampled_right_buf_.clear();
  convert_in_.clear();
  convert_out_.clear();
  if (converter_) src_delete(converter_);
  converter_ = nullptr;
  ratio_ = 1.0;
}

// Reading and zeroing in one exchange keeps a peak raised in between from being lost.
void InputCapture::take_peaks(float& left, float& right) {
  left = peak_left.exchange(0.0f);
  right = peak_right.exchange(0.0f);
}

void InputCapture::clear_peaks() {
  peak_left.store(0.0f);
  peak_right.store(0.0f);
}

void InputCapture::push_chunk(const float* l, const float* r, std::uint32_t n, std::uint64_t t0_ns,
                              std::uint64_t frame_offset) {
  sinks_.ring_mic_L->push(l, n);
  sinks_.ring_mic_R->push(r, n);
  if (sinks_.calibration != nullptr && !calibration::is_resting(sinks_.calibration->state_.load())) {
    sinks_.calibration->capture_input(l, r, n, t0_ns, frame_offset);
  }
}

// One chunk through the converter: every input frame is consumed, in as
// many passes as the output buffer needs; what comes out goes on at once.
void InputCapture::convert_chunk(std::uint32_t n, std::uint64_t t0_ns, std::uint64_t& frame_offset) {
  for (std::uint32_t i = 0; i < n; ++i) {
    convert_in_[2 * i] = capture_left_[i];
    convert_in_[2 * i + 1] = capture_right_[i];
  }
  const auto capacity = static_cast<long>(resampled_left_buf_.size());
  long used = 0;
  while (used < static_cast<long>(n)) {
    SRC_DATA data{};
    data.data_in = convert_in_.data() + 2 * used;
    data.input_frames = static_cast<long>(n) - used;
    data.data_out = convert_out_.data();
    data.output_frames = capacity;
    // More input follows, so the converter keeps its filter history across chunks and callbacks.
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    if (src_process(converter_, &data) != 0) return;  // a converter error drops the rest of the chunk
    const auto k = static_cast<std::uint32_t>(data.output_frames_gen);
    for (std::uint32_t i = 0; i < k; ++i) {
      resampled_left_[i] = convert_out_[2 * i];
      resampled_right_[i] = convert_out_[2 * i + 1];
    }
    if (k > 0) {
      push_chunk(resampled_left_, resampled_right_, k, t0_ns, frame_offset);
      // Counts frames after conversion, since the engine expects offsets at 48 kHz: passes
      // yielding 500 and 300 frames start at 0 and 500, under the same callback time.
      frame_offset += k;
    }
    // Without this exit, a pass that neither consumes nor produces would loop forever on the audio
    // thread.
    if (data.input_frames_used == 0 && k == 0) return;  // no progress: nothing more to get
    used += data.input_frames_used;
  }
}

void InputCapture::process(const float* interleaved, std::uint32_t frames, std::uint64_t t0_ns) {
  if (capture_left_ == nullptr || interleaved == nullptr) return;
  const std::uint32_t c = channels_;
  if (c == 0 || frames == 0) return;

  const auto [left_ch, right_ch] = input_source_channels(sinks_.input_channel_mode->load(), static_cast<int>(c));
  const float* left_src = interleaved + left_ch;
  const float* right_src = interleaved + right_ch;

  float peak_l = 0.0f;
  float peak_r = 0.0f;
  for (std::uint32_t i = 0; i < frames; ++i) {
    peak_l = std::max(peak_l, std::fabs(left_src[static_cast<size_t>(i) * c]));
    peak_r = std::max(peak_r, std::fabs(right_src[static_cast<size_t>(i) * c]));
  }
  // Raised before the enabled check, so the meters move even while the chain is off.
  raise_peak(peak_left, peak_l);
  raise_peak(peak_right, peak_r);

  const bool calibrating = sinks_.calibration != nullptr && !calibration::is_resting(sinks_.calibration->state_.load());
  if (!enabled.load() && !calibrating) return;  // a disabled chain feeds only the meters
  // The exchange uses up the request once, on the thread that runs the converter; a request made
  // while the chain is disabled waits here until it runs again.
  if (reset_converter.exchange(false) && converter_ != nullptr) src_reset(converter_);

  std::uint64_t frame_offset = 0;
  std::uint32_t done = 0;
  while (done < frames) {
    // chunk_frames_ is nonzero whenever capture_left_ is set, so the loop advances; with chunks of
    // 400, 1,000 frames would go as 400, 400 and 200.
    const std::uint32_t n = std::min(frames - done, chunk_frames_);
    const size_t base = static_cast<size_t>(done) * c;
    for (std::uint32_t i = 0; i < n; ++i) {
      capture_left_[i] = left_src[base + static_cast<size_t>(i) * c];
      capture_right_[i] = right_src[base + static_cast<size_t>(i) * c];
    }
    if (converter_ != nullptr) {
      convert_chunk(n, t0_ns, frame_offset);
    } else {
      push_chunk(capture_left_, capture_right_, n, t0_ns, frame_offset);
      frame_offset += n;
    }
    done += n;
  }
}

}  // namespace tamboril::audio
