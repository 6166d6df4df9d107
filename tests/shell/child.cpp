/*
 * Runs a program for a test and keeps hold of it until it is reaped. The constructor prepares
 * pipes, environment and arguments, then forks; if that fails pid_ is not positive, and Wait and
 * Stop return at once. ReadLine collects raw output in buffered_, and ReadUntil goes through it,
 * so a line is handed out once. Wait and Stop share reaped_, which marks when the pid may no
 * longer be signalled.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavro::shell::testing {

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (true) {
    // Tried before the clock is read, so a timeout of zero still gives one try.
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

Child::Child(const std::vector<std::string>& argv, Options opts, const std::vector<std::string>& env)
    : stderrFile_(opts.stderrFile) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Close-on-exec keeps the original ends out of the started program; the copies dup2 makes lose
  // the flag and stay open. If the program kept its own copy of in[1], it would not see its input
  // end.
  if (opts.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) return;
  if (opts.pipeStdout && ::pipe2(out, O_CLOEXEC) != 0) return;
  // Everything the child needs is prepared here: between fork and exec only async-signal-safe
  // calls (another thread of this process may hold the allocator's lock at the fork).
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // An extra entry replaces the inherited one of the same name: with "A=2" in env, an inherited
    // "A=1" is dropped, while "AB=1" stays.
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& extra : env) replaced = replaced || extra.substr(0, extra.find('=')) == name;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  // These pointers aim into environment, so it must not change from here until the exec.
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* errPath = opts.stderrFile.empty() ? "/dev/null" : opts.stderrFile.c_str();
  pid_ = ::fork();
  // A failed exec shows only as exit status 127; started() is still true then.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(opts.pipeStdin ? in[0] : devnull, 0);
    ::dup2(opts.pipeStdout ? out[1] : devnull, 1);
    ::dup2(::open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (opts.pipeStdin) {
    ::close(in[0]);
    in_ = in[1];
  }
  if (opts.pipeStdout) {
    ::close(out[1]);
    out_ = out[0];
  }
}

Child::~Child() {
  Stop();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Child::ReadLine(Clock::time_point deadline) {
  while (true) {
    // Buffered lines are returned even after the deadline. Text after the last newline stays in
    // buffered_ and is not returned when output ends.
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Child::ReadUntil(const std::string& prefix, Clock::time_point deadline) {
  while (auto line = ReadLine(deadline)) {
    if (line->rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

void Child::WriteLine(const std::string& line) {
  if (in_ < 0) return;
  std::string l = line + "\n";
  ssize_t ignored = ::write(in_, l.data(), l.size());
  (void)ignored;
}

std::optional<int> Child::Wait(Clock::time_point deadline) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The status can be collected once; a later call returns nothing.
      reaped_ = true;
      return status;
    }
    if (r < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::Stop() {
  // After reaping, the system may give the pid to another process, so nothing may be signalled.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGTERM);
  if (!Wait(After(std::chrono::seconds(5)))) {
    ::kill(-pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

std::string Child::Stderr() const {
  if (stderrFile_.empty()) return "";
  std::ifstream in(stderrFile_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tavro::shell::testing
