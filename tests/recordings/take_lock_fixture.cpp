// Holds the lock of the take whose video is its argument, as the copy of the program that
// records it does: prints "held" (or "refused") and keeps it until its standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "recordings/disk.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto lock = tavro::recordings::TakeLock::TryLock(argv[1]);
  std::printf("%s\n", lock ? "held" : "refused");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return lock ? 0 : 1;
}
