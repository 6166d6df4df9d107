#include "helper/command_loop.h"

#include <poll.h>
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

namespace tavro::helper {

namespace {

using Clock = std::chrono::steady_clock;

// Standard input cut into lines, with a time limit for each wait. Also watches a signal
// descriptor (or -1), so that a termination signal ends the wait like a line does.
// Thread contract: one thread (the command loop).
class LineIn {
 public:
  explicit LineIn(int signalFd) : sigFd_(signalFd) {}

  // A whole line without its LF (and one CR before it); nullopt when none came in time,
  // stdin ended (then Eof()) or a signal arrived (then Signal()).
  std::optional<std::string> Next(int timeoutMs) {
    for (;;) {
      if (auto lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        std::string last;
        last.swap(buf_);  // the last line counts without LF
        return last;
      }
      pollfd p[2] = {{0, POLLIN, 0}, {sigFd_, POLLIN, 0}};
      int r = ::poll(p, sigFd_ >= 0 ? 2 : 1, timeoutMs);
      if (r == 0) return std::nullopt;
      if (r < 0) {
        if (errno == EINTR) continue;
        eof_ = true;
        continue;
      }
      if (sigFd_ >= 0 && (p[1].revents & POLLIN) != 0) {
        signalfd_siginfo si{};
        if (::read(sigFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          signal_ = static_cast<int>(si.ssi_signo);
          return std::nullopt;
        }
      }
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
      char chunk[4096];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool Eof() const { return eof_ && buf_.empty(); }
  // The termination signal received, 0 while none came.
  int Signal() const { return signal_; }

 private:
  int sigFd_;
  std::string buf_;
  bool eof_ = false;
  int signal_ = 0;
};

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
  LineIn in(terminationSignals());
  std::unique_ptr<Recorder> rec;
  std::string path;
  auto nextElapsed = Clock::now();
  auto nextLevel = Clock::now();
  auto nextRoom = Clock::now();
  for (;;) {
    std::optional<std::string> line = in.Next(50);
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
