// Small helpers shared by the Windows test programs: polling with a deadline and asking
// whether a process still runs.
#pragma once

#include <windows.h>

#include <chrono>
#include <thread>

namespace tavro::testing {

// Polls until cond holds or 20 s have passed; the last answer of cond.
template <class F>
bool Eventually(F cond) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Whether the process with this id is still running (false once it has ended or is unknown).
inline bool ProcessAlive(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

// Polls until the process has ended, for up to 20 s.
inline bool ProcessGone(DWORD pid) {
  return Eventually([pid] { return !ProcessAlive(pid); });
}

}  // namespace tavro::testing
