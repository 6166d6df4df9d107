// Saves one record over and over until it is killed: record_writer <folder> <session id>
// <bytes of last error>. Prints "writing" once the first save has landed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "recordings/store.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  tavro::recordings::Store store(argv[1], nullptr);
  tavro::recordings::Record r;
  r.SessionID = argv[2];
  r.Origin = "http://127.0.0.1:8787";
  r.File = "tavro-" + r.SessionID + "-1765760000.mp4";
  r.state = tavro::recordings::State::queued;
  r.LastError = std::string(static_cast<std::size_t>(std::atoi(argv[3])), 'x');
  for (int i = 1;; ++i) {
    r.Attempts = i;
    if (auto s = store.Save(r); !s) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      return 1;
    }
    if (i == 1) {
      std::printf("writing\n");
      std::fflush(stdout);
    }
  }
}
