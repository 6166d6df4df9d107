// Checks shared by the diag fuzz targets. A failed check aborts, which libFuzzer reports
// as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

namespace tavro::diag::fuzz {



inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "diag fuzz check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace tavro::diag::fuzz
