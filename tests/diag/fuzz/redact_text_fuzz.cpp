// RedactText on arbitrary bytes: no crash, valid UTF-8 out for valid UTF-8 in, and never
// more than the limit plus the truncation marker.
#include <cstddef>
#include <cstdint>
#include <string>

#include "diag/redactor.h"
#include "fuzz_util.h"

using namespace tavro::diag;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = RedactText(in);
  fuzz::Check(tavro::utf8::CodePoints(out) <= kTextLimit + tavro::utf8::CodePoints(kTruncatedMarker),
              "RedactText output over the limit");
  if (tavro::utf8::Valid(in)) fuzz::Check(tavro::utf8::Valid(out), "RedactText broke UTF-8");
  for (const auto& [name, value] : RedactHeaders({{std::string(in), std::string(in)}})) {
    fuzz::Check(name == in, "RedactHeaders changed a name");
    if (tavro::utf8::Valid(in)) fuzz::Check(tavro::utf8::Valid(value), "RedactHeaders broke UTF-8");
  }
  return 0;
}
