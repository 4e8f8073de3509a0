#pragma once
// A small audio file player for preset previews: the whole file is decoded
// into memory at 48 kHz stereo (libsndfile, soxr when the file has another
// rate) and played through an output stream of the audio device backend on
// a chosen output device. Like a platform audio player it keeps its
// position across stop and play, so a device switch can resume where it
// stopped, and it stops playing by itself at the end of the file.
//
// Main thread only; the render callback on the output audio thread reads
// the decoded samples and one atomic position, and allocates nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/device_backend.h"

namespace tamboril::app {

class PreviewPlayer {
 public:
  static constexpr double kSampleRate = 48000.0;

  // Decodes `path`; nullptr, with a description in `error`, when the file
  // cannot be read or holds no audio.
  static std::unique_ptr<PreviewPlayer> create(const std::string& path, std::shared_ptr<audio::DeviceBackend> backend,
                                               std::string* error);
  ~PreviewPlayer();
  PreviewPlayer(const PreviewPlayer&) = delete;
  PreviewPlayer& operator=(const PreviewPlayer&) = delete;

  // The output device's UID; empty means the backend's default output.
  // Takes effect at the next play().
  const std::string& currentDevice() const { return device_uid_; }
  void setCurrentDevice(const std::string& uid) { device_uid_ = uid; }

  // Opens a stream on the current device and plays from the current
  // position (from the start once the end was reached). False when the
  // device is unknown or the stream does not open or start.
  bool play();
  // Stops the output; the position stays where it was.
  void stop();
  // Playing and not yet at the end of the file.
  bool isPlaying() const;

  double duration() const { return static_cast<double>(frames_) / kSampleRate; }
  double currentTime() const;
  void setCurrentTime(double seconds);

  // The decoded audio, 48 kHz, one vector per channel.
  const std::vector<float>& left() const { return left_; }
  const std::vector<float>& right() const { return right_; }

 private:
  PreviewPlayer(std::shared_ptr<audio::DeviceBackend> backend, std::vector<float> left, std::vector<float> right);
  // Output audio thread.
  void render(float* left, float* right, std::uint32_t frames);

  std::shared_ptr<audio::DeviceBackend> backend_;
  const std::vector<float> left_;
  const std::vector<float> right_;
  const std::uint64_t frames_;
  std::string device_uid_;
  std::unique_ptr<audio::OutputStream> stream_;
  std::atomic<std::uint64_t> position_{0};
  std::atomic<bool> finished_{false};
};

}  // namespace tamboril::app
