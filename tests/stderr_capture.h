// Captures everything written to standard error (fd 2) between construction
// and stop(); the extension's log lines go there. Captures do not nest.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace rowpack_test {

class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (active_) (void)stop();
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string stop() {
    active_ = false;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool active_ = true;
};

}  // namespace rowpack_test
