// A child program for the Windows process tests: win_child <what> [args...]
//   echo            copies standard input to standard output, writes "err" to standard error
//   exit <n>        exits with status n
//   sleep           sleeps until killed
//   handle <value>  exits 0 when <value> names no handle in this process, 1 when it does
//   spawn <self>    starts "<self> sleep", prints its process id, then sleeps
//   touch <path>    creates the file at path and exits
//   flood <n>       writes n bytes to standard output
//   args <a>...     writes each argument as UTF-8 and a line feed to standard output
//   fds             answers each line read from its C run time descriptor 3 with "got <line>"
//                   on descriptor 4 until 3 ends, then "end <n>" with the number of open
//                   descriptors from 5 on
#include <windows.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  const std::wstring what = argv[1];
  if (what == L"echo") {
    char buf[4096];
    DWORD n = 0;
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
      DWORD w = 0;
      ::WriteFile(out, buf, n, &w, nullptr);
    }
    DWORD w = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "err", 3, &w, nullptr);
    return 0;
  }
  if (what == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (what == L"sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (what == L"handle" && argc > 2) {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
    DWORD flags = 0;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
  }
  if (what == L"spawn" && argc > 2) {
    std::wstring cmd = L"\"" + std::wstring(argv[2]) + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(argv[2], cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                          &pi)) {
      return 101;
    }
    std::printf("%lu\n", pi.dwProcessId);
    std::fflush(stdout);
    ::Sleep(INFINITE);
    return 0;
  }
  if (what == L"touch" && argc > 2) {
    HANDLE h = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 102;
    ::CloseHandle(h);
    return 0;
  }
  if (what == L"args") {
    std::string text;
    for (int i = 2; i < argc; ++i) {
      const int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
      std::string arg(static_cast<std::size_t>(n), '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
      arg.resize(static_cast<std::size_t>(n - 1));
      text += arg + "\n";
    }
    DWORD w = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &w, nullptr);
    return 0;
  }
  if (what == L"fds") {
    std::string line;
    char c;
    auto say = [](const std::string& text) { return _write(4, text.data(), static_cast<unsigned>(text.size())) >= 0; };
    while (_read(3, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (!say("got " + line + "\n")) return 104;
      line.clear();
    }
    int more = 0;
    for (int fd = 5; fd < 64; ++fd) {
      if (_get_osfhandle(fd) != -1) ++more;
    }
    return say("end " + std::to_string(more) + "\n") ? 0 : 105;
  }
  if (what == L"flood" && argc > 2) {
    const std::string chunk(65536, 'x');
    for (long long left = _wtoi64(argv[2]); left > 0; left -= static_cast<long long>(chunk.size())) {
      DWORD w = 0;
      const DWORD n = left < static_cast<long long>(chunk.size()) ? static_cast<DWORD>(left) : 65536;
      if (!::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), chunk.data(), n, &w, nullptr)) return 103;
    }
    return 0;
  }
  return 100;
}
