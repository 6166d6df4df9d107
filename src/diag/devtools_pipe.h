// The DevTools pipe: this side's ends of the two pipes to a browser started with
// --remote-debugging-pipe, how they are made, and reads and writes on them that wait for the
// browser, a waker or a time limit. On Linux this side's ends are non-blocking descriptors
// waited on with poll; on Windows they are overlapped named-pipe handles waited on with
// WaitForMultipleObjects (anonymous pipes have no overlapped I/O), the browser's ends plain
// handles that its C run time takes as descriptors 3 and 4.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace tavro::diag {

// This side of a DevTools pipe: commands go to the browser's descriptor 3, replies and
// events come from its descriptor 4, each message a JSON text ended by a NUL byte. No port
// is opened, so no other local user can reach the browser. Both ends are made by
// MakeDevToolsPipe and used only through ReadPipe and WritePipe.
struct DevToolsPipe {
  platform::UniqueFd toBrowser;
  platform::UniqueFd fromBrowser;
  std::string pending;  // bytes read past the last message taken (by the launcher)
};

// Makes both pipes: this side's ends in the result, the browser's read end (its 3) and write
// end (its 4) in browserRead and browserWrite. No end is inherited by a child unless handed
// over (ProcessOptions::extraFds).
Result<std::shared_ptr<DevToolsPipe>> MakeDevToolsPipe(platform::UniqueFd& browserRead,
                                                       platform::UniqueFd& browserWrite);

// Wakes a ReadPipe or WritePipe waiting on it from another thread; once woken it stays so.
// Wake may be called from any thread.
class PipeWaker {
 public:
  PipeWaker();  // an eventfd on Linux, a manual-reset event on Windows
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // Why it could not be made ("eventfd: <reason>"), when it could not.
  const std::string& Failure() const { return failure_; }
  void Wake();
  platform::NativeFd Handle() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
  std::string failure_;
};

// What one ReadPipe or WritePipe did.
struct PipeIO {
  std::size_t bytes = 0;  // read, or written
  bool ended = false;     // read: the browser's end has closed, nothing more comes
  bool woken = false;     // the waker was woken first
  bool timedOut = false;  // the time limit passed first
};

// Reads once what the pipe holds (at most buf.size() bytes), waiting until something comes,
// the browser's end closes, `waker` (may be null) is woken or `timeout` (none: no limit)
// passes. The waker is looked at before the pipe.
Result<PipeIO> ReadPipe(platform::NativeFd fd, std::span<char> buf, const PipeWaker* waker,
                        std::optional<std::chrono::milliseconds> timeout);

// Writes all of data, waiting for room likewise; returns early (with what was written) only
// when woken or timed out. A browser whose end has gone gives the error "Broken pipe" (never
// SIGPIPE).
Result<PipeIO> WritePipe(platform::NativeFd fd, std::string_view data, const PipeWaker* waker,
                         std::optional<std::chrono::milliseconds> timeout);

}  // namespace tavro::diag
