#pragma once
// An audio file that replaces live input: decoded with libsndfile and
// streamed through a soxr resampler to 48 kHz, delivered as two separate
// float channels. A mono file plays on both channels; of more than two
// channels the first two are used. The file is decoded chunk by chunk as it
// is read, never whole; every buffer is allocated when the file is opened,
// so reading allocates nothing in this module.
//
// Statuses are 0 for success, else a non-zero error number: libsndfile's
// error number for the file, or kResamplerError when the resampler cannot be
// set up or fails.

#include <cstdint>
#include <string>
#include <vector>

struct sf_private_tag;
struct soxr;

namespace tamboril {

class InputFile {
 public:
  static constexpr int kOutputRate = 48000;
  // Source frames decoded per chunk.
  static constexpr int kChunkFrames = 1024;
  static constexpr int kResamplerError = -1;

  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens the file and prepares the conversion to 48 kHz stereo float.
  int open(const std::string& path);
  void close();
  bool is_open() const { return file_ != nullptr; }

  // Reads up to `frames` output frames into `left` and `right`; `frames_read`
  // receives how many were written (0 at the end of the file, which stays the
  // end until the next seek). A read may return fewer frames than asked for
  // before the end only when the resampler is draining.
  int read(float* left, float* right, int frames, int& frames_read);

  // Back to the first frame; the resampler starts afresh.
  int seek_to_start();

  int source_rate() const { return source_rate_; }
  int source_channels() const { return source_channels_; }
  int64_t source_frames() const { return source_frames_; }

 private:
  // Decodes the next chunk into in_L_ / in_R_. Returns a status; sets eof_
  // when the file has no more frames.
  int decode_chunk();
  int read_direct(float* left, float* right, int frames, int& frames_read);
  int read_resampled(float* left, float* right, int frames, int& frames_read);

  sf_private_tag* file_ = nullptr;
  soxr* resampler_ = nullptr;
  int source_rate_ = 0;
  int source_channels_ = 0;
  int64_t source_frames_ = 0;
  std::vector<float> interleaved_;  // kChunkFrames x source channels
  std::vector<float> in_L_, in_R_;  // kChunkFrames each
  int in_pos_ = 0;
  int in_count_ = 0;
  bool eof_ = false;
  bool drained_ = false;
};

}  // namespace tamboril
