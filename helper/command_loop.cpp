#include "helper/command_loop.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "base/task.h"
#include "helper/recorder/recorder.h"
#include "helper/room.h"
#include "helper/stages.h"
#include "ipc/helper_side.h"
#include "ipc/line_reader.h"

namespace tavro::helper {

namespace {

using Clock = std::chrono::steady_clock;

// SIGTERM and SIGINT as a descriptor: they are blocked here, before any other thread
// exists, so every thread (the recorder's, libx264's, libpulse's) inherits the block and
// the signals wait for the command loop. -1 when the descriptor cannot be made; the signals
// then keep their default action.
int terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return fd;
}

// After the first termination signal, a second one ends the helper at once: it is unblocked
// on this thread alone, which the kernel then picks to take it with its default action.
void letNextSignalKill() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r") == std::string::npos; }

// Ends the recording: the last recorded time, then the file. Gives the exit status.
int finish(std::unique_ptr<Recorder>& rec, EventOut& out, const std::string& path) {
  if (!rec) return 0;  // nothing was being recorded
  const double seconds = rec->Seconds();
  Result<void> r = rec->Finish(false);
  rec.reset();
  out.Emit(ipc::ElapsedEvent{seconds});
  if (!r) {
    out.Error(r.error().Message());
    return 1;
  }
  out.Emit(ipc::FinishedEvent{path});
  return 0;
}

}  // namespace

int RecordingRun() {
  EventOut out;
  SystemStages stages;
  ipc::FdLineReader in(0, terminationSignals());
  std::unique_ptr<Recorder> rec;
  std::string path;
  auto nextElapsed = Clock::now();
  auto nextLevel = Clock::now();
  auto nextRoom = Clock::now();
  for (;;) {
    Result<std::optional<std::string>> next = in.Next(50);
    if (!next) out.Error("ipc: decode command: " + next.error().Message());
    const std::optional<std::string> line = next ? std::move(*next) : std::nullopt;
    if (line && !blank(*line)) {
      Result<ipc::Command> cmd = ipc::DecodeCommand(*line);
      if (!cmd) {
        out.Error(cmd.error().Message());
      } else if (const auto* start = std::get_if<ipc::StartCommand>(&*cmd)) {
        if (rec) {
          out.Error("capture: already recording");
        } else if (Result<std::unique_ptr<Recorder>> r = Recorder::Start(*start, out, stages); r) {
          rec = std::move(*r);
          path = start->OutputPath;
        } else {
          out.Error(r.error().Message());
        }
      } else if (std::holds_alternative<ipc::StopCommand>(*cmd)) {
        return finish(rec, out, path);
      } else if (std::holds_alternative<ipc::DiscardCommand>(*cmd)) {
        if (rec) (void)rec->Finish(true);
        return 0;
      } else if (!rec) {
        out.Error(std::string("capture: not recording (") + std::string(ipc::commandType(*cmd)) + ")");
      } else if (std::holds_alternative<ipc::PauseCommand>(*cmd)) {
        rec->Pause();
      } else if (std::holds_alternative<ipc::ResumeCommand>(*cmd)) {
        rec->Resume();
      } else if (std::holds_alternative<ipc::RestartCommand>(*cmd)) {
        rec->Restart();
      } else if (std::holds_alternative<ipc::ScreenshotCommand>(*cmd)) {
        rec->Screenshot();
      }
    }
    if (in.Eof()) {
      // The program went away without stop: keep the recording.
      StdLog("CaptureHelper: standard input ended; finishing the file");
      return finish(rec, out, path);
    }
    if (const int sig = in.Signal(); sig != 0) {
      // Asked to end (a session ending, Ctrl-C): finish as "stop" does.
      StdLogf("CaptureHelper: {}; finishing the file (a second signal ends at once)", ::strsignal(sig));
      letNextSignalKill();
      return finish(rec, out, path);
    }
    if (rec && rec->SourceEnded()) {
      // The desktop ended the share: the file is finished as on "stop".
      out.Status("the desktop ended the screen share; the recording is finished");
      return finish(rec, out, path);
    }
    const auto now = Clock::now();
    if (rec && now >= nextElapsed) {
      out.Emit(ipc::ElapsedEvent{rec->Seconds()});
      nextElapsed = now + std::chrono::milliseconds(250);
    }
    if (rec && now >= nextRoom) {
      // What the recording may still write, for the program's warning before the disk,
      // the quota or the file-size limit runs out.
      if (std::optional<std::uint64_t> room = RecordingRoom(path)) {
        out.Emit(ipc::SpaceEvent{static_cast<double>(*room)});
      }
      nextRoom = now + std::chrono::seconds(1);
    }
    if (rec && now >= nextLevel) {
      if (std::optional<double> level = rec->MicLevel()) out.Emit(ipc::MicLevelEvent{*level});
      nextLevel = now + std::chrono::milliseconds(100);
    }
  }
}

}  // namespace tavro::helper
