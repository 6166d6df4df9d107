// Leaves a test process exactly `spare` free descriptors (for pipe-failure tests): lowers the
// soft RLIMIT_NOFILE to `spare` above the highest descriptor in use, fills every free number
// below it, then frees `spare` of them (so it works whether or not the table has gaps).
// Everything is restored when the object goes. Not for use while other threads open files.
//
// UBSan's dynamic-type check needs a pipe the first time it meets a type; run the code
// under test once before the limit (and warm the error types with WarmErrorTypes) so that
// the check does not fail for want of descriptors.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace tavro::platform {

inline void WarmErrorTypes() {
  Error e = Wrap("warm: {}", Error::WithPayload(std::string("x"), Errno{EMFILE}));
  Error copy = e;
  (void)As<Errno>(copy);
}

class FdLimit {
 public:
  explicit FdLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int highest = 2;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 1 + static_cast<rlim_t>(spare);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    for (int i = 0; i < spare && !fillers_.empty(); ++i) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~FdLimit() { restore(); }
  void restore() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;

 private:
  rlimit old_{};
  std::vector<int> fillers_;
};

}  // namespace tavro::platform
