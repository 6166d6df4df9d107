// The capture driver: runs one capture-helper process for one recording, writes it helper
// commands and turns its standard output into a queue of helper events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/io.h"
#include "ipc/protocol.h"
#include "platform/process.h"

namespace tavro::capture {

// The child process as the driver sees it.
//
// Thread contract expected of implementations: Start, Stdin and Stdout are used as the
// driver's contract says (Stdin writes under the driver's command lock, Stdout read by the
// pump alone); Kill may be called from any thread at any time, also while another thread is
// in Wait.
class Helper {
 public:
  virtual ~Helper() = default;
  virtual Result<void> Kill() = 0;
  virtual Result<void> Start() = 0;
  virtual Writer& Stdin() = 0;
  virtual Reader& Stdout() = 0;
  virtual Result<void> Wait() = 0;
  // Asks the process to end on its own (it may cancel what it waits for and tidy up);
  // a helper that cannot be asked is ended at once.
  virtual Result<void> Interrupt() { return Kill(); }
};

// The process-backed Helper: stdin and stdout are pipes, stderr goes to /dev/null. Each
// operation passes the process layer's result through; Wait fails ("exit status 1",
// "signal: killed") unless the process exited with status 0. Thread contract: Process's.
class execHelper : public Helper {
 public:
  explicit execHelper(std::unique_ptr<platform::Process> cmd) : cmd_(std::move(cmd)) {}
  Result<void> Kill() override { return cmd_->Kill(); }
  Result<void> Start() override { return cmd_->Start(); }
  Writer& Stdin() override { return cmd_->Stdin(); }
  Reader& Stdout() override { return cmd_->Stdout(); }
  Result<void> Wait() override;
  Result<void> Interrupt() override { return cmd_->Terminate(); }

 private:
  std::unique_ptr<platform::Process> cmd_;  // the prepared process with its stdin and stdout pipes
};

// Prepares (does not start) a helper for the executable at path with the given arguments.
// "capture: stdin pipe: <reason>" / "capture: stdout pipe: <reason>" when a pipe cannot be made.
Result<std::unique_ptr<execHelper>> newExecHelper(const std::string& path,
                                                  const std::vector<std::string>& args);

class Driver;
struct ExitNote;
using Option = std::function<void(Driver&)>;

// Runs one helper for one recording.
//
// Thread contract: the options and Start run on one thread before anything else; after
// Start the fields do not change. Commands (Pause ... Discard, StopAsync) may come from
// any thread: `writeMu_` makes each line one whole write that never interleaves with
// another. KillHelper may be called from any thread at any time. The event queue is
// internally locked; its one writer is the pump task ("capture-pump"), which closes it after
// the helper has exited. Destroying a driver whose helper was started kills the helper and
// closes the queue (what is queued stays readable); the pump then reaps the helper and ends
// on its own, even if nobody reads the queue.
class Driver {
 public:
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // showClicks: the start command's "showClicks" (rings at the pointer for button presses).
  // includeSystemAudio: the computer's own sound too, mixed with the microphone.
  Result<void> Start(const std::string& target, bool includeMic, const std::string& outputPath,
                     ipc::Mode mode, bool showClicks = false, bool includeSystemAudio = false);

  // The receiving side of the event queue (capacity 64); it closes once the helper's output
  // has ended and the helper has been waited for.
  std::shared_ptr<Channel<ipc::Event>> Events() const { return events_; }
  std::chrono::milliseconds StopTimeout() const { return stopTimeout_; }

  Result<void> StopAsync();
  Result<void> KillHelper();
  // Asks the helper to end (SIGTERM for a process): one waiting in the desktop's share
  // dialog cancels it. "capture: driver not started" without a helper.
  Result<void> InterruptHelper();
  // How the helper ended ("exit status 1", "signal: killed"), "" while it runs or when it
  // exited with status 0. Meaningful once the event queue has closed.
  std::string ExitText() const;
  Result<void> Pause();
  Result<void> Resume();
  Result<void> Restart();
  Result<void> Screenshot();
  Result<void> Discard();

 private:
  friend std::unique_ptr<Driver> NewDriver(std::vector<Option> options);
  friend Option WithHelperPath(std::string path, std::vector<std::string> args);
  friend Option WithHelper(std::shared_ptr<Helper> helper);
  friend Option WithStopTimeout(std::chrono::milliseconds timeout);
  Driver();

  Result<void> sendCommand(const ipc::Command& cmd, std::string_view name);
  Result<void> writeLine(const std::string& line);

  std::shared_ptr<Helper> helper_;  // none until an option installs one
  std::optional<Error> initErr_;
  std::shared_ptr<Channel<ipc::Event>> events_;
  std::chrono::milliseconds stopTimeout_{10000};
  bool started_ = false;  // the helper process was started (set in Start)
  std::mutex writeMu_;    // guards writes to helper_->Stdin()
  // Written by the pump before it closes the queue.
  std::shared_ptr<ExitNote> exit_;
};

inline constexpr std::size_t kEventQueueCapacity = 64;

// Makes the queue, sets the stop time-out to 10 s and applies the options in order.
std::unique_ptr<Driver> NewDriver(std::vector<Option> options);
template <class... Opts>
std::unique_ptr<Driver> NewDriver(Opts... options) {
  return NewDriver(std::vector<Option>{Option(std::move(options))...});
}

// A process-backed helper for the executable at path; a preparation error goes to the
// driver's Start ("capture: driver init: <reason>").
Option WithHelperPath(std::string path, std::vector<std::string> args = {});
// Installs the given helper.
Option WithHelper(std::shared_ptr<Helper> helper);
// Replaces the 10-second stop time-out (how long a stop waits for the finished video).
Option WithStopTimeout(std::chrono::milliseconds timeout);

}  // namespace tavro::capture
