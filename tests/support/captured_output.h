#pragma once
// Captures standard output (or error) for a scope, released on an early
// return too.

#include <gtest/gtest.h>

#include <string>

namespace tamboril::testing {

class Captured {
 public:
  explicit Captured(bool error = false) : error_(error) {
    if (error_) {
      ::testing::internal::CaptureStderr();
    } else {
      ::testing::internal::CaptureStdout();
    }
  }
  ~Captured() {
    if (active_) take();
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  std::string take() {
    active_ = false;
    return error_ ? ::testing::internal::GetCapturedStderr() : ::testing::internal::GetCapturedStdout();
  }

 private:
  bool error_;
  bool active_ = true;
};

}  // namespace tamboril::testing
