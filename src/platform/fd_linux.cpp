#include "platform/fd.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavro::platform {

Error SystemError(int err) {
  char buf[256];
  // GNU strerror_r returns the text (not always in buf).
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return Error::WithPayload(text, Errno{err});
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

NativeFd UniqueFd::release() {
  NativeFd fd = fd_;
  fd_ = kNoFd;
  return fd;
}

void UniqueFd::reset(NativeFd fd) {
  if (fd_ >= 0) ::close(fd_);  // close is not retried on Linux: the descriptor is gone
  fd_ = fd;
}

Result<std::size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return SystemError(errno);
  }
}

namespace {

sigset_t sigpipeSet() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  const sigset_t set = sigpipeSet();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  blockedBefore_ = ::sigismember(&old, SIGPIPE) == 1;
  sigset_t pending;
  ::sigpending(&pending);
  pendingBefore_ = ::sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  const sigset_t set = sigpipeSet();
  if (raised_ && !pendingBefore_) {
    const timespec zero{};
    while (::sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Only SIGPIPE's own state goes back: the rest of the mask is the thread's business.
  if (!blockedBefore_) ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Result<void> FdWriter::Write(std::string_view data) {
  // SIGPIPE for a pipe without reader goes to the writing thread.
  SigpipeBlock block;
  int err = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == EPIPE) block.Raised();
  if (err != 0) return SystemError(err);
  return Ok();
}

}  // namespace tavro::platform
