// CaptureHelper: records a display or a window (and the microphone) into an MP4 file.
//
//   CaptureHelper list-targets   prints the displays and windows as one JSON document
//   CaptureHelper grant-screen   asks the desktop for the screen once (Wayland: the portal's
//                                dialog, whose restore token is kept), exit status 0 when granted
//   CaptureHelper                a recording run: command lines on stdin, event lines on stdout
//
// Only protocol lines go to stdout; the helper's own diagnostics go to stderr.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "base/task.h"
#include "helper/command_loop.h"
#include "helper/source/capture_source.h"
#include "ipc/target.h"

namespace {

using namespace tavro;
using namespace tavro::helper;

int listTargets() {
  Result<ipc::TargetListing> targets = ListTargets();
  if (!targets) {
    StdLogf("CaptureHelper: {}", targets.error().Message());
    return 1;
  }
  Result<std::string> doc = ipc::EncodeTargetListing(*targets);
  if (!doc) {
    StdLogf("CaptureHelper: {}", doc.error().Message());
    return 1;
  }
  *doc += "\n";
  return std::fwrite(doc->data(), 1, doc->size(), stdout) == doc->size() && std::fflush(stdout) == 0 ? 0 : 1;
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
  return RecordingRun();
}
