/*
 * Converts text between UTF-8 and UTF-16 by calling the system converter twice, first to measure
 * and then to fill, and turns system error codes into one-line UTF-8 text through the same
 * conversion.
 */
#include "base/wide.h"

#include <windows.h>

#include <fmt/format.h>

namespace tavro {

std::wstring Widen(std::string_view utf8) {
  // The converter rejects a zero length, so empty input returns early.
  if (utf8.empty()) return {};
  // The explicit length means no terminator is counted: the two bytes of "é" give n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string WinErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // The system allocates buf, hence the LocalFree below; ignoring inserts leaves placeholders such
  // as %1 unexpanded, as no arguments are passed.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(std::wstring_view(buf, n)) : std::string();
  if (buf != nullptr) ::LocalFree(buf);
  // "Access is denied.\r\n" loses "\n", "\r" and "." in turn.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = fmt::format("error {}", code);
  return text;
}

}  // namespace tavro
