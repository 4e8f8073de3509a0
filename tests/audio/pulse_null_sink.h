#pragma once
// A PulseAudio null sink of the test's own, loaded with pactl and unloaded
// at the end, and small helpers for tests against the server that
// scripts/with-services starts.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/device_backend.h"

namespace tamboril::audio::testing {

inline bool pulse_configured() { return std::getenv("PULSE_SERVER") != nullptr; }

inline std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A float null sink private to this test process; unloaded at the end.
class NullSink {
 public:
  explicit NullSink(const std::string& tag, int channels = 2, int rate = 48000)
      : name_("tamboril_aio_" + std::to_string(getpid()) + "_" + tag), channels_(channels), rate_(rate) {
    load();
  }
  ~NullSink() { unload(); }
  void load() {
    module_ = run_command("pactl load-module module-null-sink sink_name=" + name_ + " rate=" + std::to_string(rate_) +
                          " channels=" + std::to_string(channels_) +
                          " format=float32le sink_properties=device.description=" + name_);
  }
  void unload() {
    if (!module_.empty()) run_command("pactl unload-module " + module_);
    module_.clear();
  }
  const std::string& name() const { return name_; }
  std::string monitor() const { return name_ + ".monitor"; }

 private:
  std::string name_;
  int channels_;
  int rate_;
  std::string module_;
};

inline bool has_uid(const std::vector<DeviceInfo>& list, const std::string& uid) {
  return std::any_of(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.uid == uid && d.id != 0; });
}

inline const DeviceInfo* find_uid(const std::vector<DeviceInfo>& list, const std::string& uid) {
  auto it = std::find_if(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.uid == uid; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace tamboril::audio::testing
