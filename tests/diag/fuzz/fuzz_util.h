// Checks shared by the diag fuzz targets. A failed check aborts, which libFuzzer reports
// as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

namespace tavro::diag::fuzz {

inline bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

inline std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(utf8::DecodeRune(s).width);
  return n;
}

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "diag fuzz check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace tavro::diag::fuzz
