// Reading a whole (small) file and writing one out: the settings, the recording records, the
// autostart entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro {

// The file does not exist.
inline constexpr ErrorKind kNoSuchFile{"no such file"};

// The whole file at path, read through a close-on-exec descriptor (without following a final
// symbolic link when noFollow). Errors: "open <path>: <reason>" (of kind kNoSuchFile when it
// does not exist), "read <path>: <reason>", and "read <path>: larger than <maxBytes> bytes".
Result<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes, bool noFollow = false);

// Writes all of data to fd, through interruptions and short writes. Errors: "write <path>:
// <reason>" and "write <path>: short write" (path only names the file in the message).
Result<void> WriteAll(int fd, std::string_view data, const std::string& path);

// The calls below keep the errno convention (-1 and errno on failure) so that callers word
// their errors as before; paths are UTF-8 on every system.

// Opens a C run-time descriptor that child processes do not inherit: open(2) with O_CLOEXEC
// on Linux; _wopen with _O_NOINHERIT and _O_BINARY on Windows (no LF becomes CR LF there).
int OpenFd(const std::string& path, int flags, unsigned mode);

// Renames from to to, replacing a file already at to (rename(2); MoveFileExW on Windows,
// where a plain rename refuses an existing target).
int RenameOver(const std::string& from, const std::string& to);

// Removes a file (unlink(2); _wunlink on Windows).
int RemoveFile(const std::string& path);

}  // namespace tavro
