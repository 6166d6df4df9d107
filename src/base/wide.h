// Windows only: UTF-8 (the program's text) to and from UTF-16 (the Win32 wide API), and the
// text of a Win32 error code.
#pragma once

#include <string>
#include <string_view>

namespace tavro {

// Invalid UTF-8 becomes U+FFFD; an unpaired surrogate likewise on the way back.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's text for a GetLastError() code, one line, without a trailing full stop:
// "The system cannot find the file specified" (or "error 1234" when it has none).
std::string WinErrorText(unsigned long code);

}  // namespace tavro
