/*
 * Cuts a byte stream into lines, and on Linux feeds that cutter from a file descriptor.
 * FdLineReader::Next first asks the splitter for a line it already holds, and only then polls,
 * reads into Room and reports the count through Filled. A failed poll or read ends the input just
 * as a normal end does.
 */
#include "ipc/line_reader.h"

#ifndef _WIN32  // the helpers' reader: the capture helpers run on Linux
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tavro::ipc {

// A limit of 0 or 1 becomes 2: one byte and its LF.
LineSplitter::LineSplitter(std::size_t maxLine)
    : max_(std::max<std::size_t>(maxLine, 2)), buf_(std::min(kInitialBufferBytes, max_), '\0') {}

// With "ab\r\ncd" held, the first call gives "ab" and sets begin_ to 4; "cd" waits for its LF or
// End.
Result<std::optional<std::string_view>> LineSplitter::Next() {
  for (;;) {
    if (const void* lf = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_)) {
      const std::size_t at = static_cast<const char*>(lf) - buf_.data();
      std::string_view line(buf_.data() + begin_, at - begin_);
      begin_ = scanned_ = at + 1;
      if (skipping_) {  // the end of an over-long line
        skipping_ = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    scanned_ = end_;
    // Without an LF everything held belongs to the refused line and can go.
    if (skipping_) {
      begin_ = scanned_ = end_ = 0;
      if (ended_) skipping_ = false;
      return std::optional<std::string_view>();
    }
    if (ended_) {
      if (begin_ == end_) return std::optional<std::string_view>();
      std::string_view line(buf_.data() + begin_, end_ - begin_);
      begin_ = scanned_ = end_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    // The limit counts the LF: with max_ 4, "abc\n" passes and "abcd" is refused, again on each
    // call until SkipLine.
    if (end_ - begin_ >= max_) {
      return Error(fmt::format("line too long: no line end within {} bytes", max_), &kLineTooLong);
    }
    return std::optional<std::string_view>();
  }
}

std::span<char> LineSplitter::Room() {
  if (end_ == buf_.size()) {
    // Space before begin_ is reused before the buffer grows.
    if (begin_ > 0) {
      // The bytes held move to the front.
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      begin_ = 0;
    } else if (buf_.size() < max_) {
      buf_.resize(std::min(buf_.size() * 2, max_));
    }
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

// Drops all bytes held, so call it only after kLineTooLong, when they contain no further line.
void LineSplitter::SkipLine() {
  skipping_ = true;
  begin_ = scanned_ = end_ = 0;
}

#ifndef _WIN32
Result<std::optional<std::string>> FdLineReader::Next(int timeoutMs) {
  for (;;) {
    if (Result<std::optional<std::string_view>> line = lines_.Next(); !line) {
      // Skipping before returning makes the error appear once.
      lines_.SkipLine();
      return line.error();
    } else if (*line) {
      return std::optional<std::string>(std::string(**line));
    }
    if (lines_.Ended()) return std::optional<std::string>();
    pollfd p[2] = {{fd_, POLLIN, 0}, {sigFd_, POLLIN, 0}};
    const int r = ::poll(p, sigFd_ >= 0 ? 2 : 1, timeoutMs);
    if (r == 0) return std::optional<std::string>();
    if (r < 0) {
      if (errno == EINTR) continue;
      lines_.End();
      continue;
    }
    // Checked before the input, so steady input cannot hold back a signal.
    if (sigFd_ >= 0 && (p[1].revents & POLLIN) != 0) {
      signalfd_siginfo si{};
      if (::read(sigFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        signal_ = static_cast<int>(si.ssi_signo);
        return std::optional<std::string>();
      }
    }
    // A hang-up also goes to read, which hands over remaining bytes before reporting the end.
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    const std::span<char> room = lines_.Room();
    const ssize_t n = ::read(fd_, room.data(), room.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Looping again lets the splitter hand out a last line without LF.
      lines_.End();
      continue;
    }
    lines_.Filled(static_cast<std::size_t>(n));
  }
}
#endif

}  // namespace tavro::ipc
