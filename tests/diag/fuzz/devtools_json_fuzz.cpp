// The lenient DevTools decoder. The input is used twice: as a whole message, and as the
// content of a string in an event, where each quote, backslash or control byte becomes a
// \u escape of the next two bytes (any code unit, lone surrogates included) and every
// other byte is copied as it is (broken UTF-8 included).
//  - A message that is valid JSON decodes exactly as a strict reader reads it, and the
//    repair leaves it the same JSON.
//  - The event always decodes, into valid UTF-8, whatever its string holds.
//  - Only parse errors come out (any other exception ends the run), and the repair is
//    idempotent.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "diag/devtools_json.h"
#include "fuzz_util.h"

using nlohmann::json;
using tavro::diag::ParseDevToolsJSON;
using tavro::diag::RepairJSONText;
namespace fuzz = tavro::diag::fuzz;

namespace {

std::string eventWith(const std::uint8_t* data, std::size_t size) {
  static const char* hex = "0123456789abcdef";
  std::string s = R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"type":"string","value":")";
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    if (b < 0x20 || b == '"' || b == '\\') {
      const unsigned unit = (i + 2 < size) ? (static_cast<unsigned>(data[i + 1]) << 8 | data[i + 2]) : 0xD800;
      i += 2;
      s += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) s.push_back(hex[(unit >> shift) & 0xF]);
    } else {
      s.push_back(static_cast<char>(b));
    }
  }
  return s + R"("}]}})";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string repaired = RepairJSONText(text);
  fuzz::Check(RepairJSONText(repaired) == repaired, "repair is not idempotent");

  const json strict = json::parse(text, nullptr, /*allow_exceptions=*/false);
  try {
    const json lenient = ParseDevToolsJSON(text);
    (void)lenient.dump();  // throws on a string that is not UTF-8
    if (!strict.is_discarded()) {
      fuzz::Check(lenient == strict, "valid JSON decoded differently");
      fuzz::Check(json::parse(repaired) == strict, "repair changed valid JSON");
    }
  } catch (const json::parse_error&) {  // the only refusal it may throw
    fuzz::Check(strict.is_discarded(), "valid JSON refused");
  }

  const std::string event = eventWith(data, size);
  json decoded;
  try {
    decoded = ParseDevToolsJSON(event);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fuzz::Check(false, "an event with any string content failed to decode");
  }
  const json& value = decoded["params"]["args"][0]["value"];
  fuzz::Check(value.is_string(), "the string went missing");
  fuzz::Check(tavro::utf8::Valid(value.get_ref<const std::string&>()), "decoded text not UTF-8");
  return 0;
}
