// Error texts of WinHTTP codes, shared by the Windows HTTP client and session socket, short
// and in the manner of the Linux client's texts. A refused certificate names the reason where
// WinHTTP reports it (the secure-failure flags of its status callback, or a specific code).
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <string>

namespace tavro::backend {

// Whether code is a TLS failure: the handshake or the server's certificate.
bool IsTLSError(DWORD code);

// The text of a TLS failure (IsTLSError), without a "TLS: " in front.
std::string TLSText(DWORD code, DWORD secureFlags);

// The text of a WinHTTP (or system) error code; secureFlags are the
// WINHTTP_CALLBACK_STATUS_FLAG_* of a secure failure, 0 when none were reported.
std::string WinHTTPText(DWORD code, DWORD secureFlags = 0);

}  // namespace tavro::backend
