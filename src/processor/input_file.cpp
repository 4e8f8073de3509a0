/*
 * Decodes a sound file chunk by chunk into two float channels and hands out as many frames as the
 * caller asks for, at kOutputRate. Both read paths drain the same chunk buffers between in_pos_
 * and in_count_ and refill them when the two meet; a resampler sits in between only when the
 * file's rate differs. Errors come back as non-zero codes, while the end of the file is a success
 * with fewer frames than asked, down to 0, until seek_to_start rewinds.
 */
#include "processor/input_file.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>

namespace tamboril {

InputFile::~InputFile() { close(); }

int InputFile::open(const std::string& path) {
  close();
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    // With no handle to ask, a null argument makes libsndfile report the error of the failed open.
    const int err = sf_error(nullptr);
    return err != 0 ? err : SF_ERR_SYSTEM;
  }
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(f);
    return SF_ERR_UNSUPPORTED_ENCODING;
  }
  file_ = f;
  source_rate_ = info.samplerate;
  source_channels_ = info.channels;
  source_frames_ = info.frames;
  interleaved_.assign(static_cast<size_t>(kChunkFrames) * static_cast<size_t>(source_channels_), 0.0f);
  in_L_.assign(kChunkFrames, 0.0f);
  in_R_.assign(kChunkFrames, 0.0f);
  // With equal rates resampler_ stays null from the close() above, and read() picks its path by
  // that.
  if (source_rate_ != kOutputRate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    resampler_ = soxr_create(static_cast<double>(source_rate_), static_cast<double>(kOutputRate), 2, &error, &io,
                             &quality, nullptr);
    if (error || !resampler_) {
      close();
      return kResamplerError;
    }
  }
  in_pos_ = in_count_ = 0;
  eof_ = drained_ = false;
  return 0;
}

void InputFile::close() {
  if (resampler_) {
    soxr_delete(resampler_);
    resampler_ = nullptr;
  }
  if (file_) {
    sf_close(file_);
    file_ = nullptr;
  }
  in_pos_ = in_count_ = 0;
  eof_ = drained_ = false;
}

// Overwrites the chunk buffers, so call it only once they are used up. It returns 0 at the end of
// the file too; callers tell the cases apart by eof_.
int InputFile::decode_chunk() {
  const sf_count_t got = sf_readf_float(file_, interleaved_.data(), kChunkFrames);
  if (got <= 0) {
    const int err = sf_error(file_);
    if (err != 0) return err;
    eof_ = true;
    in_pos_ = in_count_ = 0;
    return 0;
  }
  const int n = static_cast<int>(got);
  const int ch = source_channels_;
  const float* src = interleaved_.data();
  if (ch == 1) {
    std::copy(src, src + n, in_L_.data());
    std::copy(src, src + n, in_R_.data());
  } else {
    // Channels past the second are dropped: with 6 channels, frame 2 takes src[12] and src[13].
    for (int i = 0; i < n; ++i) {
      in_L_[i] = src[static_cast<size_t>(i) * ch];
      in_R_[i] = src[static_cast<size_t>(i) * ch + 1];
    }
  }
  in_pos_ = 0;
  in_count_ = n;
  return 0;
}

int InputFile::read(float* left, float* right, int frames, int& frames_read) {
  frames_read = 0;
  if (!file_ || frames <= 0) return 0;
  return resampler_ ? read_resampled(left, right, frames, frames_read) : read_direct(left, right, frames, frames_read);
}

int InputFile::read_direct(float* left, float* right, int frames, int& frames_read) {
  while (frames_read < frames) {
    if (in_pos_ == in_count_) {
      if (eof_) break;
      if (int err = decode_chunk(); err != 0) return err;
      if (eof_) break;
    }
    // With 1920 frames wanted and 500 left in the chunk, this copies 500 and the loop decodes
    // again for the other 1420.
    const int n = std::min(frames - frames_read, in_count_ - in_pos_);
    std::copy(in_L_.data() + in_pos_, in_L_.data() + in_pos_ + n, left + frames_read);
    std::copy(in_R_.data() + in_pos_, in_R_.data() + in_pos_ + n, right + frames_read);
    in_pos_ += n;
    frames_read += n;
  }
  return 0;
}

int InputFile::read_resampled(float* left, float* right, int frames, int& frames_read) {
  while (frames_read < frames && !drained_) {
    float* out[2] = {left + frames_read, right + frames_read};
    size_t odone = 0;
    if (in_pos_ == in_count_ && !eof_) {
      if (int err = decode_chunk(); err != 0) return err;
    }
    if (in_pos_ < in_count_) {
      const float* in[2] = {in_L_.data() + in_pos_, in_R_.data() + in_pos_};
      size_t idone = 0;
      if (soxr_process(resampler_, in, static_cast<size_t>(in_count_ - in_pos_), &idone, out,
                       static_cast<size_t>(frames - frames_read), &odone)) {
        return kResamplerError;
      }
      // The resampler may take input before it gives any output, so the two counts advance
      // separately.
      in_pos_ += static_cast<int>(idone);
      frames_read += static_cast<int>(odone);
      if (idone == 0 && odone == 0) break;  // no progress possible now
    } else {
      // End of the file: let the resampler give out what it still holds.
      if (soxr_process(resampler_, nullptr, 0, nullptr, out, static_cast<size_t>(frames - frames_read), &odone)) {
        return kResamplerError;
      }
      frames_read += static_cast<int>(odone);
      // The tail can span several calls; only an empty result ends it.
      if (odone == 0) drained_ = true;
    }
  }
  return 0;
}

int InputFile::seek_to_start() {
  if (!file_) return 0;
  if (sf_seek(file_, 0, SEEK_SET) < 0) {
    const int err = sf_error(file_);
    return err != 0 ? err : SF_ERR_SYSTEM;
  }
  // Drops the old signal's samples and the end-of-input state, so the resampler accepts input
  // again.
  if (resampler_ && soxr_clear(resampler_)) return kResamplerError;
  in_pos_ = in_count_ = 0;
  eof_ = drained_ = false;
  return 0;
}

}  // namespace tamboril
