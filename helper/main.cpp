// CaptureHelper: records a display or a window (and the microphone) into an MP4 file.
//
//   CaptureHelper list-targets   prints the displays and windows as one JSON document
//   CaptureHelper                a recording run: command lines on stdin, event lines on stdout
//
// Only protocol lines go to stdout; the helper's own diagnostics go to stderr.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "base/task.h"
#include "helper/recorder.h"
#include "helper/x11_capture.h"
#include "ipc/helper_side.h"

namespace {

using namespace tavro;
using namespace tavro::helper;
using Clock = std::chrono::steady_clock;

int listTargets() {
  Result<std::unique_ptr<XConnection>> x = XConnection::Open();
  if (!x) {
    StdLogf("CaptureHelper: {}", x.error().Message());
    return 1;
  }
  Result<std::string> doc = ListingJson((*x)->List());
  if (!doc) {
    StdLogf("CaptureHelper: {}", doc.error().Message());
    return 1;
  }
  *doc += "\n";
  return std::fwrite(doc->data(), 1, doc->size(), stdout) == doc->size() && std::fflush(stdout) == 0 ? 0 : 1;
}

// Standard input cut into lines, with a time limit for each wait.
// Thread contract: one thread (the command loop).
class LineIn {
 public:
  // A whole line without its LF (and one CR before it); nullopt when none came in time or
  // stdin ended (then eof()).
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
      pollfd p{0, POLLIN, 0};
      int r = ::poll(&p, 1, timeoutMs);
      if (r == 0) return std::nullopt;
      if (r < 0) {
        if (errno == EINTR) continue;
        eof_ = true;
        continue;
      }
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

 private:
  std::string buf_;
  bool eof_ = false;
};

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
  LineIn in;
  std::unique_ptr<Recorder> rec;
  std::string path;
  auto nextElapsed = Clock::now();
  auto nextLevel = Clock::now();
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
    const auto now = Clock::now();
    if (rec && now >= nextElapsed) {
      out.Emit(ipc::ElapsedEvent{rec->Seconds()});
      nextElapsed = now + std::chrono::milliseconds(250);
    }
    if (rec && now >= nextLevel) {
      if (std::optional<double> level = rec->MicLevel()) out.Emit(ipc::MicLevelEvent{*level});
      nextLevel = now + std::chrono::milliseconds(100);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed stdout shows as a write error, not a death
  av_log_set_level(AV_LOG_ERROR);
  if (argc == 2 && std::string(argv[1]) == "list-targets") return listTargets();
  if (argc != 1) {
    std::fprintf(stderr, "usage: CaptureHelper [list-targets]\n");
    return 2;
  }
  return recordingRun();
}
