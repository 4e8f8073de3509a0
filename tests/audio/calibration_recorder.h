#pragma once
// Records what the calibration front end hands to its four handlers, and
// whether any of them ran off the thread that created the recorder (the
// test's main thread, which runs the main queue).

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/tamboril_calibration.h"

namespace tamboril::audio::testing {

struct CalibrationRecorder {
  struct Line {
    std::string text;
    std::string level;
  };

  void attach(TamborilCalibration& calibration) {
    calibration.setLogHandler([this](const std::string& text, const std::string& level) {
      check_thread();
      logs.push_back({text, level});
    });
    calibration.setProgressHandler([this](float value, const std::string& status) {
      check_thread();
      progress.emplace_back(value, status);
    });
    calibration.setCompletionHandler([this](const nlohmann::json& result) {
      check_thread();
      results.push_back(result);
    });
    calibration.setOffsetHandler([this](float offset) {
      check_thread();
      offsets.push_back(offset);
    });
  }

  void check_thread() {
    if (std::this_thread::get_id() != main_thread) off_main_thread = true;
  }

  // Index of the first line that starts with `prefix`, or -1.
  int find(const std::string& prefix) const {
    for (size_t i = 0; i < logs.size(); ++i) {
      if (logs[i].text.rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  bool has(const std::string& prefix) const { return find(prefix) >= 0; }
  const Line* line(const std::string& prefix) const {
    const int i = find(prefix);
    return i < 0 ? nullptr : &logs[static_cast<size_t>(i)];
  }

  std::string dump() const {
    std::string out;
    for (const Line& l : logs) out += "  [" + l.level + "] " + l.text + "\n";
    return out;
  }

  void clear() {
    logs.clear();
    progress.clear();
    results.clear();
    offsets.clear();
  }

  std::thread::id main_thread = std::this_thread::get_id();
  bool off_main_thread = false;
  std::vector<Line> logs;
  std::vector<std::pair<float, std::string>> progress;
  std::vector<nlohmann::json> results;
  std::vector<float> offsets;
};

}  // namespace tamboril::audio::testing
