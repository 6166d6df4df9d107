// The DevTools pipe on Linux: two pipe2 pipes, this side's ends non-blocking, all four
// close-on-exec (the launcher hands the browser's two over as its 3 and 4); waits through
// poll on the pipe and the waker's eventfd.
#include "diag/devtools_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tavro::diag {
namespace {

Error sysError(int err) { return Error(std::strerror(err)); }

// Turns the optional limit into poll's convention: no limit becomes -1, which waits for ever. A
// negative limit is raised to 0, so -5 ms means one check without waiting, not an endless wait.
int pollTimeout(const std::optional<std::chrono::milliseconds>& timeout) {
  if (!timeout) return -1;
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout->count(), 0));
}

}  // namespace

Result<std::shared_ptr<DevToolsPipe>> MakeDevToolsPipe(platform::UniqueFd& browserRead,
                                                       platform::UniqueFd& browserWrite) {
  int commands[2], answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) return sysError(errno);
  // Index 0 of a pipe is its read end, 1 its write end. Each pair gets its owners at once, so an
  // early return closes whatever was already made and leaves the caller's browserRead and
  // browserWrite untouched.
  platform::UniqueFd cr(commands[0]), cw(commands[1]);
  if (::pipe2(answers, O_CLOEXEC) != 0) return sysError(errno);
  platform::UniqueFd ar(answers[0]), aw(answers[1]);
  // Only this side's ends are non-blocking: the browser's are its own business.
  for (int fd : {cw.get(), ar.get()}) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return sysError(errno);
  }
  auto pipe = std::make_shared<DevToolsPipe>();
  pipe->toBrowser = std::move(cw);
  pipe->fromBrowser = std::move(ar);
  browserRead = std::move(cr);
  browserWrite = std::move(aw);
  return pipe;
}

PipeWaker::PipeWaker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) failure_ = std::string("eventfd: ") + std::strerror(errno);
}

void PipeWaker::Wake() {
  if (!fd_) return;
  // An eventfd takes an 8-byte integer and adds it to its counter. ReadPipe and WritePipe only
  // poll the counter and never read it back to zero.
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);  // stays readable from now on
}

Result<PipeIO> ReadPipe(platform::NativeFd fd, std::span<char> buf, const PipeWaker* waker,
                        std::optional<std::chrono::milliseconds> timeout) {
  PipeIO io;
  for (;;) {
    // poll skips an entry whose descriptor is negative and reports no events for it, so a null
    // waker needs no branch of its own.
    pollfd pfds[2] = {{fd, POLLIN, 0}, {waker != nullptr ? waker->Handle() : -1, POLLIN, 0}};
    const int r = ::poll(pfds, 2, pollTimeout(timeout));
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError(errno);
    }
    if (pfds[1].revents != 0) {
      io.woken = true;
      return io;
    }
    if (r == 0) {
      io.timedOut = true;
      return io;
    }
    // A hang-up also ends the poll, but read still hands over the bytes left in the pipe before it
    // returns 0.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) {
      io.ended = true;  // EOF: the browser has gone
      return io;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sysError(errno);
    }
    io.bytes = static_cast<std::size_t>(n);
    return io;
  }
}

Result<PipeIO> WritePipe(platform::NativeFd fd, std::string_view data, const PipeWaker* waker,
                         std::optional<std::chrono::milliseconds> timeout) {
  PipeIO io;
  platform::SigpipeBlock block;
  // Writing comes first and poll only once the pipe is full, so empty data returns at once with 0
  // bytes.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      // A write may be partial: if 65536 of 100000 bytes go in, the remaining 34464 are tried
      // next.
      data.remove_prefix(static_cast<std::size_t>(n));
      io.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      if (errno == EPIPE) block.Raised();
      return sysError(errno);
    }
    pollfd pfds[2] = {{fd, POLLOUT, 0}, {waker != nullptr ? waker->Handle() : -1, POLLIN, 0}};
    const int r = ::poll(pfds, 2, pollTimeout(timeout));
    // An interrupted poll leaves r at -1 and revents at 0, so it passes both checks below and the
    // write is tried again.
    if (r < 0 && errno != EINTR) return sysError(errno);
    if (pfds[1].revents != 0) {
      io.woken = true;
      return io;
    }
    if (r == 0) {
      io.timedOut = true;
      return io;
    }
  }
  return io;
}

}  // namespace tavro::diag
