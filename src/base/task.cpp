/*
 * Runs functions on detached threads and writes timestamped lines to standard error. An exception
 * that leaves a task is turned into text and handed to report, which calls the installed reporter
 * or falls back to StdLog. The reporter is the state shared between threads, and reporterMu guards
 * it.
 */
#include "base/task.h"

#ifdef _WIN32
#include <windows.h>

#include "base/wide.h"
#else
#include <pthread.h>
#endif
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

// Copies the reporter under the lock and calls it outside, so a slow reporter blocks nobody and
// one that calls SetTaskFailureReporter does not deadlock.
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

void NameThisThread(const std::string& name) {
#ifdef _WIN32
  // SetThreadDescription (Windows 10 1607 and later), looked up because older SDK headers
  // lack it; debuggers and crash dumps show the name.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) set(::GetCurrentThread(), Widen(name.substr(0, 15)).c_str());
#else
  // Linux refuses a longer name outright instead of cutting it, so the cut is made here.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

// Passing an empty function brings back the StdLog fallback.
void SetTaskFailureReporter(std::function<void(const std::string&)> r) {
  std::lock_guard lock(reporterMu);
  reporter() = std::move(r);
}

void spawnTask(std::string name, std::function<void()> fn) {
  // The thread owns its name and function, since the caller may return before it runs. An
  // exception leaving the thread would terminate the program, so the reporter, called inside the
  // handlers, must not throw.
  std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    NameThisThread(name);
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
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write call so that concurrent lines do not interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  // Goes round again only after a short write; on an error the rest of the line is dropped.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tavro
