// Starts a private Xvfb on a free display for GUI tests and points DISPLAY (and the
// variables WebKitGTK needs to run headless here) at it; stops it when destroyed.
#pragma once

#include <sys/types.h>

#include <string>

namespace pavu::testing {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace pavu::testing
