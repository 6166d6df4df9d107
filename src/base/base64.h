// Base64 after RFC 4648, standard and URL-safe alphabets, always padded. Hand-written: the
// few lines below are smaller than pulling a crypto library into the base target.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::base64 {

std::string EncodeStd(std::string_view data);
std::string EncodeURL(std::string_view data);
// Strict decoding: padding required, no whitespace, no bits left over.
Result<std::string> DecodeStd(std::string_view text);
Result<std::string> DecodeURL(std::string_view text);

}  // namespace tavro::base64
