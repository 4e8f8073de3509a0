#pragma once
// Audio files as float samples at a chosen rate: the general reader and the
// audio-prompt form the style models take (10 s of 16 kHz mono).

#include <cstdint>
#include <string>
#include <vector>

namespace tamboril {

// Decodes up to `max_frames` frames of `path` at `sample_rate`. `channels`
// 1 averages all of the file's channels; otherwise the result is
// interleaved with `channels` channels (a mono file feeds every channel,
// missing channels are silent). On success `out` holds max_frames x channels
// values, zeros after the frames read, and the frame count is returned. On
// any failure 0 is returned and `out` is left as it was.
std::uint32_t VerdelReadAudioFile(const std::string& path, double sample_rate, std::uint32_t channels,
                                  std::uint32_t max_frames, std::vector<float>& out);

// 160,000 mono samples at 16 kHz; a shorter clip is repeated from its start.
// False, with `out` untouched, when nothing could be read.
bool VerdelReadAudioPromptSamples(const std::string& path, std::vector<float>& out);

// True when `extension` (without the dot, any case) is one the file types
// the reader decodes go by (the audio library's own list; headerless raw
// data excluded).
bool is_readable_audio_extension(const std::string& extension);

}  // namespace tamboril
