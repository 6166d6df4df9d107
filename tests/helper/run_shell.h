// A shell command for the helper's media tests: its standard output, a test failure when it
// cannot run or ends unsuccessfully.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tavro::capture {

inline std::string sh(const std::string& cmd, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  Result<platform::RunOutput> r = platform::RunWithDeadline("/bin/sh", {"-c", cmd}, limit);
  if (!r) ADD_FAILURE() << cmd << ": " << r.error().Message();
  if (r && !r->status.Success()) ADD_FAILURE() << cmd << ": " << r->status.String() << "\n" << r->stderrText;
  return r ? r->stdoutText : "";
}

}  // namespace tavro::capture
