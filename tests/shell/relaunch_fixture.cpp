// A small program around Relaunch for the relaunch test. Each start appends
// "start <pid> <session id> <argument count>" to the file named by TAVRO_TEST_RELAUNCH_LOG.
// With the argument "relaunch" it then relaunches itself while another thread is still busy;
// with "relaunch-deleted" it first removes its own executable, so the new start fails.
// Without arguments (the relaunched copy) it ends at once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/window.h"

int main(int argc, char** argv) {
  const char* log = std::getenv("TAVRO_TEST_RELAUNCH_LOG");
  if (log == nullptr) return 2;
  if (FILE* f = std::fopen(log, "a")) {
    std::fprintf(f, "start %d %d %d\n", static_cast<int>(::getpid()), static_cast<int>(::getsid(0)), argc);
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
  std::thread([] {
    for (;;) ::pause();
  }).detach();
  tavro::shell::Relaunch();
}
