// Cryptographic randomness from the kernel (getrandom), event ids and Base64.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro {

// n bytes from the operating system's cryptographic random source.
Result<std::vector<unsigned char>> RandomBytes(std::size_t n);

// A version-4 UUID in lower case (8-4-4-4-12 hex digits), or the random source's error.
Result<std::string> GenerateID();

// GenerateID for callers that cannot fail: aborts only if the kernel's random source is
// unusable, which getrandom never is after boot.
std::string NewID();

}  // namespace tavro
