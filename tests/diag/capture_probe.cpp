// A program that runs one diagnostics capture, for the tests of what happens to the browser
// when the program ends: `diag_capture_probe <app URL> <profile folder>` starts the capture
// from a thread that then ends (the browser must outlive that thread), prints "started",
// and waits for a line on standard input: "stop" stops the capture before exiting; the end
// of input exits at once, as a program that is quit without stopping anything.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "diag/capture.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto cap = tavro::diag::NewCapture();
  tavro::Result<void> started = tavro::Ok();
  std::thread([&] { started = cap->Start(argv[1], argv[2]); }).join();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  std::string line;
  if (std::getline(std::cin, line) && line == "stop") cap->Stop();
  std::fflush(nullptr);
  std::_Exit(0);
}
