/*
 * Writes what an ExportStore holds to disk. save_tokens copies the token log and save_audio leases
 * the sample blocks, each under the store's lock for that step only, so the store can go on being
 * filled during the slow file work. save_audio then sends the blocks through three WavWriter
 * objects and reports success only after all three have closed. The two functions that take a
 * processor pass its export_store_ on.
 */
#include "processor/exporters.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/log.h"
#include "processor/tamboril_processor.h"

namespace tamboril {

using platform::system_log;

namespace {

constexpr int kSampleRate = 48000;

float clip(float v) {
  // Every ordered comparison with NaN is false, so std::clamp would let it through unchanged.
  if (!(v == v)) return 0.0f;  // NaN
  return std::clamp(v, -1.0f, 1.0f);
}

// Owns one open file. The destructor closes it on early returns but cannot report a failure, so
// the success path calls close() itself.
struct WavWriter {
  SNDFILE* file = nullptr;
  std::string path;

  bool open(const std::string& p) {
    path = p;
    SF_INFO info{};
    info.samplerate = kSampleRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file = sf_open(p.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return true;
  }
  // Returns false when the close (which finalises the header) fails.
  bool close() {
    if (!file) return true;
    const int rc = sf_close(file);
    // Cleared whatever the result, since sf_close() ends the handle; the destructor's later call
    // then does nothing.
    file = nullptr;
    return rc == 0;
  }
  ~WavWriter() { close(); }
};

}  // namespace

std::string export_stem(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot in a folder name or at the start of the file name begins no extension. For /a.b/take,
  // name_start is 5 and the dot is at 2, so the path is kept; /x/take.wav gives /x/take.
  if (dot == std::string::npos || dot <= name_start) return path;
  return path.substr(0, dot);
}

bool save_tokens(const ExportStore& store, const std::string& path) {
  const std::vector<int> tokens = store.tokens_snapshot();
  // Checked before the file is opened, as opening would empty an existing one.
  if (tokens.empty()) {
    system_log("[tamboril] No tokens to save.");
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    system_log("[tamboril] Failed to open %s for writing.", path.c_str());
    return false;
  }
  std::vector<unsigned char> bytes(tokens.size() * 4);
  for (size_t i = 0; i < tokens.size(); ++i) {
    // The shifts fix the byte order whatever the host's: 258 is written as the bytes 02 01 00 00.
    const uint32_t v = static_cast<uint32_t>(tokens[i]);
    bytes[4 * i + 0] = static_cast<unsigned char>(v & 0xff);
    bytes[4 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xff);
    bytes[4 * i + 2] = static_cast<unsigned char>((v >> 16) & 0xff);
    bytes[4 * i + 3] = static_cast<unsigned char>((v >> 24) & 0xff);
  }
  const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Saved now because fclose() may change errno. fclose() also flushes, so a full disk may show
  // only there.
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (written != bytes.size() || !closed) {
    system_log("[tamboril] Failed to write %s: %s", path.c_str(),
               std::strerror(written != bytes.size() ? write_errno : errno));
    return false;
  }
  system_log("[tamboril] Saved %zu frames of encoded tokens to %s", tokens.size() / 8, path.c_str());
  return true;
}

bool save_audio(const ExportStore& store, const std::string& path) {
  ExportSnapshot snap;
  const uint64_t total = store.snapshot(snap);
  if (total == 0) {
    system_log("[tamboril] No audio to save.");
    return false;
  }
  const std::string stem = export_stem(path);
  WavWriter files[3];
  const std::string paths[3] = {path, stem + "_input.wav", stem + "_output.wav"};
  for (int k = 0; k < 3; ++k) {
    if (!files[k].open(paths[k])) {
      system_log("[tamboril] Failed to open audio file(s) for writing: %s: %s", paths[k].c_str(), sf_strerror(nullptr));
      return false;
    }
  }

  const size_t block = store.block_samples();
  std::vector<float> buffer(2 * block);
  uint64_t remaining = total;
  for (size_t i = 0; i < snap.in_L.size() && remaining > 0; ++i) {
    // The newest block may be partly filled: with blocks of 720000 samples, a total of 960000
    // gives lengths 720000 and 240000. The appender may still be writing to that block beyond the
    // total, so nothing past it is read.
    const size_t len = static_cast<size_t>(std::min<uint64_t>(remaining, block));
    const float* in_L = snap.in_L[i].get();
    const float* in_R = snap.in_R[i].get();
    const float* out_L = snap.out_L[i].get();
    const float* out_R = snap.out_R[i].get();
    for (int k = 0; k < 3; ++k) {
      float* b = buffer.data();
      for (size_t t = 0; t < len; ++t) {
        float l, r;
        if (k == 0) {
          l = (in_L[t] + in_R[t]) * 0.5f;
          r = (out_L[t] + out_R[t]) * 0.5f;
        } else if (k == 1) {
          l = in_L[t];
          r = in_R[t];
        } else {
          l = out_L[t];
          r = out_R[t];
        }
        b[2 * t] = clip(l);
        b[2 * t + 1] = clip(r);
      }
      const sf_count_t n = sf_writef_float(files[k].file, buffer.data(), static_cast<sf_count_t>(len));
      // The result counts frames of two samples, so a complete write returns len, not 2 * len.
      if (n != static_cast<sf_count_t>(len)) {
        system_log("[tamboril] Failed to write audio file(s): %s: %s", paths[k].c_str(), sf_strerror(files[k].file));
        return false;
      }
    }
    remaining -= len;
  }
  for (int k = 0; k < 3; ++k) {
    if (!files[k].close()) {
      system_log("[tamboril] Failed to write audio file(s): %s: could not finish the file", paths[k].c_str());
      return false;
    }
  }
  system_log("[tamboril] Exported %llu samples (%.1f s) of audio to 3 files.", static_cast<unsigned long long>(total),
             static_cast<double>(total) / 48000.0);
  return true;
}

bool TamborilSaveTokens(TamborilProcessor& processor, const std::string& path) {
  return save_tokens(processor.export_store_, path);
}

bool TamborilSaveAudio(TamborilProcessor& processor, const std::string& path) {
  return save_audio(processor.export_store_, path);
}

}  // namespace tamboril
