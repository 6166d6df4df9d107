/*
 * Fetches random bytes from the operating system and shapes 16 of them into a UUID string.
 * RandomBytes loops until the whole buffer is filled or the source fails, GenerateID passes that
 * failure on, and NewID ends the process instead.
 */
#include "base/random.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavro {

Result<std::vector<unsigned char>> RandomBytes(std::size_t n) {
  std::vector<unsigned char> buf(n);
#ifdef _WIN32
  // The system's preferred generator (the same source as RtlGenRandom).
  for (std::size_t got = 0; got < n;) {
    // The call takes a 32-bit length, so larger requests go in pieces of at most 0x10000000 bytes.
    const ULONG chunk = n - got > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n - got);
    const NTSTATUS st = ::BCryptGenRandom(nullptr, buf.data() + got, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Errorf("random: BCryptGenRandom: status {:#x}", static_cast<unsigned long>(st));
    got += chunk;
  }
  return buf;
#else
  std::size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop continues from got; a signal before
    // any byte arrives just means trying again.
    const ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errorf("random: getrandom: {}", std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return buf;
#endif
}

Result<std::string> GenerateID() {
  auto b = TRY(RandomBytes(16));
  // Keeps the low four bits: 0xAB becomes 0x4B, so the third group starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give 8-4-4-4-12: 32 digits and 4 hyphens, the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

std::string NewID() {
  auto id = GenerateID();
  if (!id) std::abort();
  return std::move(*id);
}

}  // namespace tavro
