// A program that claims the single instance in the folder given as its argument, for the
// tests that need a real process to hold, lose or give up the lock. It prints its role
// ("first <pid>", "handed-over <owner pid>", "no-answer", "unguarded"), then, when first,
// "show <pid>" for every later start that hands over to it. On standard input "release"
// gives the lock up (answered "released"); the end of input ends the program.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/single_instance.h"

using tavro::platform::SingleInstance;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tavro::platform::InstanceOptions opts;
  opts.dir = argv[1];
  auto claim = SingleInstance::Acquire(opts);
  switch (claim.role) {
    case SingleInstance::Role::kFirst: std::printf("first %d\n", static_cast<int>(::getpid())); break;
    case SingleInstance::Role::kHandedOver: std::printf("handed-over %d\n", claim.ownerPid); return 0;
    case SingleInstance::Role::kNoAnswer: std::printf("no-answer\n"); return 1;
    case SingleInstance::Role::kUnguarded: std::printf("unguarded\n"); return 1;
  }
  claim.instance->OnShow([](const tavro::platform::ShowRequest& r) { std::printf("show %d\n", r.pid); });
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "release") {
      claim.instance->Release();
      std::printf("released\n");
    }
  }
  return 0;
}
