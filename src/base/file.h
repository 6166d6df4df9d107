// Reading a whole (small) file: the settings, the recording records.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tavro {

// The file does not exist.
inline constexpr ErrorKind kNoSuchFile{"no such file"};

// The whole file at path, read through a close-on-exec descriptor (without following a final
// symbolic link when noFollow). Errors: "open <path>: <reason>" (of kind kNoSuchFile when it
// does not exist), "read <path>: <reason>", and "read <path>: larger than <maxBytes> bytes".
Result<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes, bool noFollow = false);

}  // namespace tavro
