// CaptureHelper: records a display or a window (and the microphone) into an MP4 file.
//
//   CaptureHelper list-targets   prints the displays and windows as one JSON document
//   CaptureHelper grant-screen   asks the desktop for the screen once (Wayland: the portal's
//                                dialog, whose restore token is kept), exit status 0 when granted
//   CaptureHelper                a recording run: command lines on stdin, event lines on stdout
//
// Only protocol lines go to stdout; the helper's own diagnostics go to stderr.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "base/task.h"
#include "helper/capture_source.h"
#include "helper/recorder.h"
#include "helper/room.h"
#include "helper/x11_capture.h"
#include "ipc/helper_side.h"

namespace {

using namespace tavro;
using namespace tavro::helper;
using Clock = std::chrono::steady_clock;

int listTargets() {
  Result<TargetListing> targets = ListTargets();
  if (!targets) {
    StdLogf("CaptureHelper: {}", targets.error().Message());
    return 1;
  }
  Result<std::string> doc = ListingJson(*targets);
  if (!doc) {
    StdLogf("CaptureHelper: {}", doc.error().Message());
    return 1;
  }
  *doc += "\n";
  return std::fwrite(doc->data(), 1, doc->size(), stdout) == doc->size() && std::fflush(stdout) == 0 ? 0 : 1;
}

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

int recordingRun() {
  EventOut out;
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
        } else if (Result<std::unique_ptr<Recorder>> r = Recorder::Start(*start, out); r) {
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

}  // namespace

int main(int argc, char** argv) {
  // Standard streams that were closed are /dev/null: otherwise the next descriptor opened
  // (the signal descriptor, a file) would take their number and be read or written as one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) return 2;
  }
  ::umask(077);  // recordings and screenshots are the user's alone, whatever folder they land in
  ::signal(SIGPIPE, SIG_IGN);  // a closed stdout shows as a write error, not a death
  // A file-size limit shows as a write error ("File too large") that is reported, not as a
  // death that leaves the program guessing.
  ::signal(SIGXFSZ, SIG_IGN);
  av_log_set_level(AV_LOG_ERROR);
  if (argc == 2 && std::string(argv[1]) == "list-targets") return listTargets();
  if (argc == 2 && std::string(argv[1]) == "grant-screen") {
    if (Result<void> r = RequestScreenAccess(); !r) {
      StdLogf("CaptureHelper: {}", r.error().Message());
      return 1;
    }
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: CaptureHelper [list-targets | grant-screen]\n");
    return 2;
  }
  return recordingRun();
}
