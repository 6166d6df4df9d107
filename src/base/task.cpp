#include "base/task.h"

#include <pthread.h>
#include <unistd.h>

#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

namespace tavro {
namespace {

std::mutex reporterMu;  // guards reporter()
std::function<void(const std::string&)>& reporter() {
  static std::function<void(const std::string&)> r;
  return r;
}

void report(const std::string& text) {
  std::function<void(const std::string&)> r;
  {
    std::lock_guard lock(reporterMu);
    r = reporter();
  }
  if (r) {
    r(text);
  } else {
    StdLog(text);
  }
}

}  // namespace

void SetTaskFailureReporter(std::function<void(const std::string&)> r) {
  std::lock_guard lock(reporterMu);
  reporter() = std::move(r);
}

void spawnTask(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      fn();
    } catch (const std::exception& e) {
      report("task " + name + ": " + e.what());
    } catch (...) {
      report("task " + name + ": unknown exception");
    }
  }).detach();
}

void StdLog(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write call so that concurrent lines do not interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tavro
