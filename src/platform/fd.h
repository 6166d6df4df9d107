// Descriptors: one owner per descriptor, readers and writers over descriptors owned elsewhere,
// and writes to a pipe whose reader has gone that fail instead of ending the program.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace tavro::platform {

// An open file, pipe or socket as the system names it (a descriptor on Linux, a HANDLE on
// Windows), and the value that names none.
#ifdef _WIN32
using NativeFd = void*;
inline constexpr NativeFd kNoFd = nullptr;
#else
using NativeFd = int;
inline constexpr NativeFd kNoFd = -1;
#endif

// The system error number behind an error, reachable with As<Errno>(err).
struct Errno {
  int value;
};

// The system's text for an error number, with the number as its Errno payload.
Error SystemError(int err);

// Owns one file descriptor and closes it. Not thread-safe; move it to change the owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(NativeFd fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  NativeFd get() const { return fd_; }
  explicit operator bool() const { return fd_ != kNoFd; }
  NativeFd release();
  void reset(NativeFd fd = kNoFd);

 private:
  NativeFd fd_ = kNoFd;
};

// Reads from a descriptor it does not own; retries on EINTR. One reading thread at a time.
class FdReader : public Reader {
 public:
  explicit FdReader(NativeFd fd = kNoFd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  NativeFd fd_;
};

// Blocks SIGPIPE on this thread while it lives, so that a write to a pipe whose reader has
// gone fails with EPIPE instead of ending the program. Call Raised() after such a failure:
// the SIGPIPE that write raised is then taken off the thread again (unless one was pending
// already when the block began).
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void Raised() { raised_ = true; }

 private:
  bool blockedBefore_ = false;
  bool pendingBefore_ = false;
  bool raised_ = false;
};

// Writes to a descriptor it does not own until every byte is out. A reader that has gone
// gives the error "Broken pipe" instead of killing the program with SIGPIPE. Whole writes
// from several threads need a lock around them (a pipe splits writes above PIPE_BUF bytes).
class FdWriter : public Writer {
 public:
  explicit FdWriter(NativeFd fd = kNoFd) : fd_(fd) {}
  Result<void> Write(std::string_view data) override;

 private:
  NativeFd fd_;
};

}  // namespace tavro::platform
