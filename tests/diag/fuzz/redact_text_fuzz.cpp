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
  fuzz::Check(fuzz::CodePoints(out) <= kTextLimit + fuzz::CodePoints(kTruncatedMarker),
              "RedactText output over the limit");
  if (fuzz::ValidUTF8(in)) fuzz::Check(fuzz::ValidUTF8(out), "RedactText broke UTF-8");
  for (const auto& [name, value] : RedactHeaders({{std::string(in), std::string(in)}})) {
    fuzz::Check(name == in, "RedactHeaders changed a name");
    if (fuzz::ValidUTF8(in)) fuzz::Check(fuzz::ValidUTF8(value), "RedactHeaders broke UTF-8");
  }
  return 0;
}
