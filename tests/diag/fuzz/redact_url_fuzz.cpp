// RedactURL on arbitrary bytes: no crash, no fragment left, valid UTF-8 out for valid UTF-8
// in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "diag/redactor.h"
#include "fuzz_util.h"

using namespace tavro::diag;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = RedactURL(in);
  fuzz::Check(out.find('#') == std::string::npos, "RedactURL kept a fragment");
  if (tavro::utf8::Valid(in)) fuzz::Check(tavro::utf8::Valid(out), "RedactURL broke UTF-8");
  const std::string query = redactRawQuery(in);
  fuzz::Check(query.find('#') == std::string::npos, "redactRawQuery kept a fragment");
  return 0;
}
