// A stand-in opener: writes the descriptors it was started with ("0 1 2") to the file named
// by FD_REPORT (whole, through a rename), then ends.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/open_fds.h"

int main() {
  const std::string fds = tavro::testing::OpenDescriptors();
  const char* report = std::getenv("FD_REPORT");
  if (report == nullptr) return 2;
  const std::string tmp = std::string(report) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 3;
  std::fputs(fds.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), report) == 0 ? 0 : 4;
}
