// Helpers shared by the diag tests: fixture loading and a UTF-8 validity check.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace tavro::diag::testing {

// A fixture of tests/diag/fixtures: an array of {"method", "params"} DevTools events.
inline nlohmann::json LoadEvents(const std::string& name) {
  std::ifstream in(std::string(TAVRO_DIAG_FIXTURES) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}



}  // namespace tavro::diag::testing
