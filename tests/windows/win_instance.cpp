// Claims the single instance in the folder given and holds it: prints its role ("first",
// or another word), then a line "shown <pid>" for each later start that hands over.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in LF alone
  auto claim = tavro::platform::SingleInstance::Acquire({.dir = argv[1]});
  std::printf("%s\n", claim.role == tavro::platform::SingleInstance::Role::kFirst ? "first" : "other");
  std::fflush(stdout);
  if (!claim.instance) return 1;
  claim.instance->OnShow([](const tavro::platform::ShowRequest& r) {
    std::printf("shown %d\n", r.pid);
    std::fflush(stdout);
  });
  ::Sleep(INFINITE);
  return 0;
}
