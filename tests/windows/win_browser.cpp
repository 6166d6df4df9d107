// A stand-in browser for the Windows launcher tests: started by Launch with a browser's
// arguments, it speaks DevTools on its C run time's descriptors 3 (commands) and 4 (answers
// and events), one NUL-ended JSON text per message, as Chromium does with
// --remote-debugging-pipe. What it does comes from the environment, since Launch passes
// only the browser's own arguments:
//   TAVRO_STAND_IN_DIR   folder for its records: "args" (one argument a line), "fds" (its
//                        open descriptors 0-63, one a line), "pid", "child"
//   TAVRO_STAND_IN_MODE  answer     a page target T1, attached as session S1
//                        noise      40 lines and a last word on standard error, exit 21
//                        silent     "starting up" on standard error, a child of its own
//                                   (itself in mode "sleep"), then silence
//                        no-page    only a browser target
//                        deaf       reads one command, closes 3, answers, exits soon
//                                   after (wine 8 leaves a write to a pipe whose reader
//                                   has closed pending instead of failing it, so a reader
//                                   that stays on would be noticed only at the deadline)
//                        exit3      exits with status 3
//                        sleep      sleeps until ended
#include <windows.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

void record(const std::string& name, const std::string& text) {
  const std::string dir = env("TAVRO_STAND_IN_DIR");
  if (dir.empty()) return;
  if (FILE* f = std::fopen((dir + "\\" + name).c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

void say(int fd, const std::string& text) { (void)!_write(fd, text.data(), static_cast<unsigned>(text.size())); }

std::string buffered;

// The next NUL-ended message on descriptor 3; nullopt once it ends.
std::optional<std::string> readMessage() {
  for (;;) {
    if (const std::size_t nul = buffered.find('\0'); nul != std::string::npos) {
      std::string m = buffered.substr(0, nul);
      buffered.erase(0, nul + 1);
      return m;
    }
    char chunk[4096];
    const int n = _read(3, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string idOf(const std::string& msg) {
  const std::size_t at = msg.find("\"id\":");
  if (at == std::string::npos) return "";
  std::size_t end = at + 5;
  while (end < msg.size() && msg[end] >= '0' && msg[end] <= '9') ++end;
  return msg.substr(at + 5, end - at - 5);
}

void send(const std::string& json) { say(4, json + std::string(1, '\0')); }

void answer(bool withPage) {
  while (auto msg = readMessage()) {
    const std::string id = idOf(*msg);
    if (id.empty()) continue;
    if (msg->find("Target.getTargets") != std::string::npos) {
      send(R"({"method":"Target.targetCreated","params":{}})");
      send(
          withPage
              ? R"({"id":)" + id +
                    R"(,"result":{"targetInfos":[{"targetId":"W","type":"worker"},{"targetId":"T1","type":"page","url":"about:blank"}]}})"
              : R"({"id":)" + id + R"(,"result":{"targetInfos":[{"targetId":"B","type":"browser"}]}})");
    } else if (msg->find("Target.attachToTarget") != std::string::npos) {
      send(R"({"id":)" + id + R"(,"result":{"sessionId":"S1"}})");
      send(R"({"method":"Target.attachedToTarget","params":{"sessionId":"S1"}})");
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::string mode = env("TAVRO_STAND_IN_MODE");
  if (mode == "sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  std::string args;
  for (int i = 1; i < argc; ++i) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
    arg.resize(static_cast<std::size_t>(n - 1));
    args += arg + "\n";
  }
  record("args", args);
  std::string fds;
  for (int fd = 0; fd < 64; ++fd) {
    if (_get_osfhandle(fd) != -1) fds += std::to_string(fd) + "\n";
  }
  record("fds", fds);
  record("pid", std::to_string(::GetCurrentProcessId()));

  if (mode == "answer" || mode == "no-page") {
    answer(mode == "answer");
    return 0;
  }
  if (mode == "noise") {
    for (int i = 0; i < 40; ++i) say(2, "noise line " + std::to_string(i) + "\n");
    say(2, "Opening in existing browser session.\n");
    return 21;
  }
  if (mode == "silent") {
    say(2, "starting up\n");
    ::SetEnvironmentVariableW(L"TAVRO_STAND_IN_MODE", L"sleep");
    std::wstring cmd = L"\"" + std::wstring(argv[0]) + L"\"";
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      return 101;
    }
    record("child", std::to_string(pi.dwProcessId));
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "deaf") {
    auto msg = readMessage();
    if (!msg) return 102;
    _close(3);
    send(R"({"id":)" + idOf(*msg) + R"(,"result":{"targetInfos":[]}})");
    ::Sleep(300);
    return 0;
  }
  if (mode == "exit3") return 3;
  return 100;
}
