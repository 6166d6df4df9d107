/*
 * Converts between bytes and Base64 text, with one encoder and one decoder that take the alphabet
 * as a parameter. Both work in groups of three bytes and four characters through a 24-bit number.
 * Empty input gives empty output in both directions.
 */
#include "base/base64.h"

#include <array>

namespace tavro::base64 {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, std::string_view alphabet) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the cast, a negative char would spread its sign bits over the whole group.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: "M" alone gives 19 and 16, so "TQ==".
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> decode(std::string_view text, std::string_view alphabet) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) {
    rev[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  }
  if (text.size() % 4 != 0) return Errorf("base64: illegal data length {}", text.size());
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const bool last = i + 4 == text.size();
      // Padding counts only at the end of the last group, and a third '=' position needs a fourth:
      // "TQ=A" is refused.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = rev[static_cast<unsigned char>(c)];
      if (v[k] < 0 || pad > 0) return Errorf("base64: illegal data at input byte {}", i + k);
    }
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The bits that padding cuts off must be zero, so "TR==" fails although its first byte would
    // also be "M". The error points to the last character before the padding.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
      return Errorf("base64: illegal data at input byte {}", i + 3 - pad);
    }
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace

std::string EncodeStd(std::string_view data) { return encode(data, kStd); }
std::string EncodeURL(std::string_view data) { return encode(data, kURL); }
Result<std::string> DecodeStd(std::string_view text) { return decode(text, kStd); }
Result<std::string> DecodeURL(std::string_view text) { return decode(text, kURL); }

}  // namespace tavro::base64
