#include "capture/driver.h"

#include <mutex>
#include <vector>

#include "base/task.h"

namespace tavro::capture {

struct ExitNote {
  std::mutex mu;
  std::string text;  // guarded by mu
};

Result<void> execHelper::Wait() {
  platform::ExitStatus st = TRY(cmd_->Wait());
  if (!st.Success()) return Error(st.String());
  return Ok();
}

Result<std::unique_ptr<execHelper>> newExecHelper(const std::string& path,
                                                  const std::vector<std::string>& args) {
  std::unique_ptr<platform::Process> p = TRY(platform::Process::Prepare({.path = path,
                                                     .args = args,
                                                     .stdinMode = platform::Stdio::kPipe,
                                                     .stdoutMode = platform::Stdio::kPipe,
                                                     .stderrMode = platform::Stdio::kNull}));
  return std::make_unique<execHelper>(std::move(p));
}

Driver::Driver()
    : events_(std::make_shared<Channel<ipc::Event>>(kEventQueueCapacity)), exit_(std::make_shared<ExitNote>()) {}

Driver::~Driver() {
  if (!started_) return;
  // Nobody will command the helper any more: end it, and close the queue so that a pump
  // waiting for room gives up, reaps the helper and ends. Queued events stay readable.
  (void)helper_->Kill();
  events_->Close();
}

std::unique_ptr<Driver> NewDriver(std::vector<Option> options) {
  std::unique_ptr<Driver> d(new Driver());
  for (Option& o : options) o(*d);
  return d;
}

Option WithHelperPath(std::string path, std::vector<std::string> args) {
  return [path = std::move(path), args = std::move(args)](Driver& d) {
    Result<std::unique_ptr<execHelper>> h = newExecHelper(path, args);
    if (!h) {
      d.initErr_ = h.error();
      d.helper_.reset();
      return;
    }
    d.helper_ = std::move(*h);
  };
}

Option WithHelper(std::shared_ptr<Helper> helper) {
  return [helper = std::move(helper)](Driver& d) { d.helper_ = helper; };
}

Option WithStopTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Driver& d) { d.stopTimeout_ = timeout; };
}

namespace {

// Reads the helper's output until it ends, delivering events in order; then waits for the
// helper and closes the queue. Runs on its own task; owns shares of the helper and queue.
void pump(std::shared_ptr<Helper> helper, std::shared_ptr<Channel<ipc::Event>> events,
          std::shared_ptr<ExitNote> exit) {
  Reader& out = helper->Stdout();
  ipc::StreamDecoder dec = ipc::NewStreamDecoder(out);
  bool ended = false;  // the output has reached its end
  for (;;) {
    Result<ipc::Event> ev = dec.Next();
    if (!ev) {
      // A line that does not decode is dropped alone: the rest of the take (elapsed time,
      // finished) still matters.
      if (Is(ev.error(), ipc::kRefusedLine)) continue;
      // The clean end, a failed read or an over-long line: delivery ends here.
      ended = Is(ev.error(), ipc::kEndOfStream);
      break;
    }
    if (!events->Send(std::move(*ev))) break;  // closed by a consumer: nobody listens
  }
  // Read and discard whatever the helper still writes, so that it never blocks on a full
  // pipe and can still finish its file. (After a failed read this stops at once.)
  if (!ended) {
    std::vector<char> sink(65536);
    for (;;) {
      Result<std::size_t> n = out.Read({sink.data(), sink.size()});
      if (!n || *n == 0) break;
    }
  }
  if (Result<void> r = helper->Wait(); !r) {
    std::lock_guard lock(exit->mu);
    exit->text = r.error().Message();
  }
  events->Close();
}

}  // namespace

Result<void> Driver::Start(const std::string& target, bool includeMic,
                           const std::string& outputPath, ipc::Mode mode, bool showClicks,
                           bool includeSystemAudio) {
  if (initErr_) return Wrap("capture: driver init: {}", *initErr_);
  if (!helper_) return Error("capture: no helper configured (use WithHelperPath or WithHelper)");
  if (started_) return Error("capture: driver already started");
  if (Result<void> r = helper_->Start(); !r) return Wrap("capture: start helper: {}", r.error());
  started_ = true;
  // The pump runs before the start command goes out, so no early event is missed.
  spawnTask("capture-pump", [helper = helper_, events = events_, exit = exit_] { pump(helper, events, exit); });

  Result<std::string> line = ipc::EncodeCommand(ipc::StartCommand{
      .Target = target, .IncludeMic = includeMic, .OutputPath = outputPath, .Mode = mode, .ShowClicks = showClicks,
      .IncludeSystemAudio = includeSystemAudio});
  if (!line) return Wrap("capture: encode start: {}", line.error());
  if (Result<void> r = writeLine(*line); !r) {
    return Wrap("capture: write start command: {}", r.error());
  }
  return Ok();
}

Result<void> Driver::writeLine(const std::string& line) {
  std::lock_guard lock(writeMu_);
  return helper_->Stdin().Write(line);
}

Result<void> Driver::sendCommand(const ipc::Command& cmd, std::string_view name) {
  if (!helper_) return Error("capture: driver not started");
  Result<std::string> line = ipc::EncodeCommand(cmd);
  if (!line) return Wrap("capture: encode {}: {}", name, line.error());
  if (Result<void> r = writeLine(*line); !r) {
    return Wrap("capture: write {} command: {}", name, r.error());
  }
  return Ok();
}

Result<void> Driver::StopAsync() { return sendCommand(ipc::StopCommand{}, "stop"); }
Result<void> Driver::Pause() { return sendCommand(ipc::PauseCommand{}, "pause"); }
Result<void> Driver::Resume() { return sendCommand(ipc::ResumeCommand{}, "resume"); }
Result<void> Driver::Restart() { return sendCommand(ipc::RestartCommand{}, "restart"); }
Result<void> Driver::Screenshot() { return sendCommand(ipc::ScreenshotCommand{}, "screenshot"); }
Result<void> Driver::Discard() { return sendCommand(ipc::DiscardCommand{}, "discard"); }

Result<void> Driver::KillHelper() {
  if (!helper_) return Error("capture: driver not started");
  return helper_->Kill();
}

Result<void> Driver::InterruptHelper() {
  if (!helper_) return Error("capture: driver not started");
  return helper_->Interrupt();
}

std::string Driver::ExitText() const {
  std::lock_guard lock(exit_->mu);
  return exit_->text;
}

}  // namespace tavro::capture
