// Test support for the shell's GUI tests: a child program in a process group of its own,
// with its standard input and output on pipes (or /dev/null) and its standard error in a
// file, plus polling with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro::shell::testing {

using Clock = std::chrono::steady_clock;

// Polls pred every 20 ms until it holds or the timeout passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Runs cmd through /bin/sh and returns its standard output and error.
std::string Shell(const std::string& cmd);

class Child {
 public:
  struct Options {
    bool pipeStdin = false;
    bool pipeStdout = false;
    std::string stderrFile;  // empty: /dev/null
  };
  // Starts argv[0] (looked up in PATH). Extra environment entries are "NAME=value".
  Child(const std::vector<std::string>& argv, Options opts, const std::vector<std::string>& env = {});
  // Stops the whole process group (SIGTERM, then SIGKILL after 5 s) unless it has ended.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of standard output, or nothing once the deadline passes or output ends.
  std::optional<std::string> ReadLine(Clock::time_point deadline);
  // Reads lines until one starts with prefix; returns it.
  std::optional<std::string> ReadUntil(const std::string& prefix, Clock::time_point deadline);
  void WriteLine(const std::string& line);
  // Waits for the process to end; its wait status, or nothing at the deadline.
  std::optional<int> Wait(Clock::time_point deadline);
  // Stops the process group now (SIGTERM) and reaps the process.
  void Stop();
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
  std::string stderrFile_;
  bool reaped_ = false;
};

inline Clock::time_point After(std::chrono::milliseconds d) { return Clock::now() + d; }

}  // namespace tavro::shell::testing
