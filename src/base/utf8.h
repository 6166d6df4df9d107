// Strict UTF-8 decoding: one code point at a time, rejecting overlong forms, surrogates and
// values above U+10FFFF. An invalid byte decodes as U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  std::size_t width;  // bytes consumed, at least 1 for non-empty input
  bool valid;
};

// Decodes the code point at the start of s (s must not be empty).
Decoded DecodeRune(std::string_view s);

// Whether s is entirely valid UTF-8.
bool Valid(std::string_view s);

// The number of code points in s, each invalid byte counting as one.
std::size_t CodePoints(std::string_view s);

// Appends the UTF-8 form of r.
void AppendRune(std::string& out, char32_t r);

// s with each invalid byte replaced by U+FFFD (s itself when it is valid).
std::string ToValid(std::string_view s);

}  // namespace tavro::utf8
