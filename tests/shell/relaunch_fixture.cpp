// A small program around Relaunch for the relaunch test. Each start appends
// "start <pid> <session id> <argument count>" and "fds <descriptors it started with>" to the
// file named by TAVRO_TEST_RELAUNCH_LOG. With the argument "relaunch" it then opens a file
// and a socket without close-on-exec and relaunches itself while another thread is still
// busy; with "relaunch-deleted" it first removes its own executable, so the new start fails.
// Without arguments (the relaunched copy) it ends at once.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/window.h"
#include "support/open_fds.h"

int main(int argc, char** argv) {
  const std::string fds = tavro::testing::OpenDescriptors();
  const char* log = std::getenv("TAVRO_TEST_RELAUNCH_LOG");
  if (log == nullptr) return 2;
  if (FILE* f = std::fopen(log, "a")) {
    std::fprintf(f, "start %d %d %d\nfds %s\n", static_cast<int>(::getpid()), static_cast<int>(::getsid(0)), argc,
                 fds.c_str());
    std::fclose(f);
  }
  if (argc < 2) return 0;
  std::string mode = argv[1];
  if (mode == "relaunch-deleted") {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 3;
    self[n] = '\0';
    if (::unlink(self) != 0) return 3;
  } else if (mode != "relaunch") {
    return 2;
  }
  // Held open across exec, as a library might leave them.
  if (::open("/dev/null", O_RDONLY) < 0 || ::socket(AF_INET, SOCK_STREAM, 0) < 0) return 3;
  std::thread([] {
    for (;;) ::pause();
  }).detach();
  tavro::shell::Relaunch();
}
