// The one line reader of the helper protocol, for both directions: the program reading the
// helper's events (StreamDecoder) and the helpers reading their commands from standard input
// (FdLineReader). LF ends a line, one CR before it is dropped, the last line counts without
// LF; a line longer than its limit is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ipc/protocol.h"

namespace tavro::ipc {

// Cuts bytes into lines in a buffer that starts at kInitialBufferBytes and doubles up to
// the longest line allowed. Bytes [begin, end) are held and not yet handed out; [begin,
// scanned) is known to hold no LF, so each byte is searched once however a long line arrives.
// Thread contract: one thread at a time.
class LineSplitter {
 public:
  // maxLine: the longest line allowed, its LF included.
  explicit LineSplitter(std::size_t maxLine = kMaxLineBytes);

  // The next whole line (valid until the next call of any method); nullopt when none is
  // held yet, or at the end (then Done()). kLineTooLong when the line held has no LF within
  // the limit: call SkipLine to go on after it.
  Result<std::optional<std::string_view>> Next();
  // Where new bytes go (empty when the line held fills the limit: Next says so), then how
  // many went there; End at the end of the input.
  std::span<char> Room();
  void Filled(std::size_t n) { end_ += n; }
  void End() { ended_ = true; }
  bool Ended() const { return ended_; }
  bool Done() const { return ended_ && begin_ == end_; }
  // Drops the over-long line: its bytes so far and the rest up to its LF as they come.
  void SkipLine();

 private:
  std::size_t max_;
  std::string buf_;
  std::size_t begin_ = 0, scanned_ = 0, end_ = 0;
  bool ended_ = false;
  bool skipping_ = false;
};

#ifndef _WIN32  // the capture helpers run on Linux; the program reads with StreamDecoder
// Lines of a file descriptor (a helper's standard input), every wait with a time limit.
// Also watches a signal descriptor (or -1), so that a termination signal ends the wait as a
// line does.
// Thread contract: one thread.
class FdLineReader {
 public:
  explicit FdLineReader(int fd, int signalFd = -1, std::size_t maxLine = kMaxLineBytes)
      : fd_(fd), sigFd_(signalFd), lines_(maxLine) {}

  // A whole line; nullopt when none came within timeoutMs, the input ended (then Eof()) or
  // a signal arrived (then Signal()). An over-long line is an error (kLineTooLong) once and
  // then skipped up to its end.
  Result<std::optional<std::string>> Next(int timeoutMs);
  bool Eof() const { return lines_.Done(); }
  // The termination signal received, 0 while none came.
  int Signal() const { return signal_; }

 private:
  int fd_, sigFd_;
  LineSplitter lines_;
  int signal_ = 0;
};
#endif

}  // namespace tavro::ipc
