/*
 * Turns WinHTTP error codes into short texts for messages. TLS codes are split off first, and for
 * them the callback's flags are asked before the code, as they can name the reason more exactly.
 * Common connection failures have fixed texts; the rest are looked up in the message tables of
 * WinHTTP and the system. No state is kept between calls.
 */
#include "backend/winhttp_text.h"

#include <winhttp.h>

#include <fmt/format.h>

#include "base/wide.h"

namespace tavro::backend {
namespace {

// The reason of a refused certificate from the status callback's flags; empty for none.
std::string certificateReason(DWORD flags) {
  // Several flags can be set at once and the first match wins, so the order is a ranking: a
  // certificate both revoked and out of date "has been revoked". The failed revocation check comes
  // last and shows only when none of the other flags tested here is set.
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "has been revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "is not issued by a trusted authority";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "has expired or is not valid yet";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "is issued for another host name";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) return "is not for server authentication";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "is not valid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) return "could not be checked for revocation";
  return "";
}

// The reason has to start with its verb, as in "has been revoked", to complete the sentence.
std::string certificateText(const std::string& reason) { return "the server's certificate " + reason; }

}  // namespace

bool IsTLSError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return true;
    default:
      return false;
  }
}

std::string TLSText(DWORD code, DWORD secureFlags) {
  // With ERROR_WINHTTP_SECURE_FAILURE and the CERT_CN_INVALID flag, the text is "is issued for
  // another host name", not the general "did not pass the checks" below.
  if (const std::string reason = certificateReason(secureFlags); !reason.empty()) return certificateText(reason);
  switch (code) {
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return certificateText("has expired or is not valid yet");
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return certificateText("is issued for another host name");
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return certificateText("is not issued by a trusted authority");
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return certificateText("has been revoked");
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return certificateText("could not be checked for revocation");
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return certificateText("is not valid");
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return certificateText("is not for server authentication");
    case ERROR_WINHTTP_SECURE_FAILURE:
      return certificateText("did not pass the checks");
    // Of the codes IsTLSError accepts, only ERROR_WINHTTP_SECURE_CHANNEL_ERROR gets here.
    default:
      // Wine's WinHTTP reports every refused certificate as a channel error, without the reason.
      return "the secure connection failed: a refused certificate or a failed handshake";
  }
}

std::string WinHTTPText(DWORD code, DWORD secureFlags) {
  if (IsTLSError(code)) return "TLS: " + TLSText(code, secureFlags);
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve the host name";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer is not valid HTTP";
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "cancelled";
    default:
      break;
  }
  // WinHTTP keeps its messages in its own DLL. GetModuleHandleW adds no reference, so there is no
  // handle to release.
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function stores the address of a new buffer in buf, hence the cast of
  // &buf; LocalFree must release it. IGNORE_INSERTS is needed because no arguments are given for
  // placeholders in the message.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return WinErrorText(code);
  std::string text = Narrow(std::wstring_view(buf, n));
  LocalFree(buf);
  // Drops the line break and full stop, so that the text fits inside a longer message: "Access is
  // denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? fmt::format("WinHTTP error {}", code) : text;
}

}  // namespace tavro::backend
