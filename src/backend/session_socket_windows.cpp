// The session WebSocket on WinHTTP's WebSocket API (TLS through Schannel and the system's
// certificate store for wss). Calls are synchronous; Abort closes the WebSocket handle from
// any thread, which ends a send blocked on it. The handles themselves are released only by
// the destructor.
#include "backend/session_socket.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/url/parse.hpp>

#include "backend/http.h"
#include "backend/winhttp_text.h"
#include "base/format.h"
#include "base/wide.h"

namespace tavro::backend {

struct SessionSocket::Impl {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET socket = nullptr;  // the WebSocket; guarded by handleMu once shared
  std::mutex writeMu;          // one message after another
  std::mutex handleMu;         // guards socket's release by Abort
  bool closed = false;         // guarded by writeMu: the close message went out
  std::atomic<bool> aborted{false};
  std::chrono::milliseconds writeTimeout{0};

  ~Impl() {
    std::lock_guard lock(handleMu);
    if (socket != nullptr) WinHttpCloseHandle(socket);
    if (connection != nullptr) WinHttpCloseHandle(connection);
    if (session != nullptr) WinHttpCloseHandle(session);
  }
};

namespace {

DWORD millis(std::chrono::milliseconds d) {
  return static_cast<DWORD>(std::clamp<long long>(d.count(), 1, 0x7fffffff));
}

Error sendError(SessionSocket::Impl& impl, DWORD code) {
  if (impl.aborted) return Error("use of closed network connection");
  // Wine's WinHTTP reports a send that timed out with Winsock's code.
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
    return Errorf("write stalled: the backend took nothing for {}", SecondsText(impl.writeTimeout));
  }
  return Error(WinHTTPText(code));
}

// Keeps why a certificate was refused (the call's own thread runs it, as the calls are
// synchronous).
void CALLBACK onSecureFailure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr) {
    *reinterpret_cast<DWORD*>(context) = *static_cast<const DWORD*>(info);
  }
}

Result<void> send(SessionSocket::Impl& impl, std::string_view data) {
  if (impl.closed || impl.aborted) return Error("use of closed network connection");
  const DWORD rc = WinHttpWebSocketSend(impl.socket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                        const_cast<char*>(data.data()), static_cast<DWORD>(data.size()));
  if (rc != NO_ERROR) return sendError(impl, rc);
  return Ok();
}

}  // namespace

SessionSocket::SessionSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SessionSocket::~SessionSocket() = default;

Result<std::shared_ptr<SessionSocket>> SessionSocket::Dial(const std::string& url, std::string_view token) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return Error(fmt::format("malformed ws URL: {}", parsed.error().message()));
  const std::string scheme(parsed->scheme());
  if (scheme != "ws" && scheme != "wss") return Error(fmt::format("malformed ws or wss URL: scheme {}", scheme));
  const std::string host(parsed->host_address());
  if (host.empty()) return Error("malformed ws or wss URL: no host");
  const bool secure = scheme == "wss";
  const INTERNET_PORT port = parsed->has_port() ? parsed->port_number()
                                                : (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  std::string target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  const Timeouts limits = CurrentTimeouts();
  auto impl = std::make_unique<Impl>();
  impl->writeTimeout = limits.Write;
  // No proxy: the socket goes straight to the backend.
  impl->session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (impl->session == nullptr) return Errorf("websocket: {}", WinHTTPText(GetLastError()));
  impl->connection = WinHttpConnect(impl->session, Widen(host).c_str(), port, 0);
  if (impl->connection == nullptr) return Errorf("dial {}: {}", host, WinHTTPText(GetLastError()));
  HINTERNET request = WinHttpOpenRequest(
      impl->connection, L"GET", Widen(target).c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (secure ? WINHTTP_FLAG_SECURE : 0));
  if (request == nullptr) return Errorf("websocket: {}", WinHTTPText(GetLastError()));
  struct RequestCloser {
    HINTERNET h;
    ~RequestCloser() { WinHttpCloseHandle(h); }
  } closer{request};

  const int hs = static_cast<int>(millis(limits.Handshake));
  WinHttpSetTimeouts(request, hs, hs, static_cast<int>(millis(limits.Write)), hs);
  DWORD opt = static_cast<DWORD>(hs);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &opt, sizeof opt);
  opt = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &opt, sizeof opt);
  if (!WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return Errorf("websocket: {}", WinHTTPText(GetLastError()));
  }
  DWORD secureFailure = 0;
  DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(&secureFailure);
  WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx);
  WinHttpSetStatusCallback(request, &onSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  const std::wstring auth = Widen("Authorization: Bearer " + std::string(token));
  WinHttpAddRequestHeaders(request, auth.c_str(), static_cast<DWORD>(auth.size()), WINHTTP_ADDREQ_FLAG_ADD);

  auto handshakeError = [&](DWORD code) -> Error {
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
      return Errorf("websocket handshake: upgrade: no answer within {}", SecondsText(limits.Handshake));
    }
    if (IsTLSError(code)) return Errorf("tls handshake: {}", TLSText(code, secureFailure));
    if (code == ERROR_WINHTTP_CANNOT_CONNECT) return Errorf("dial {}:{}: {}", host, port, WinHTTPText(code));
    return Errorf("websocket handshake: {}", WinHTTPText(code));
  };
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return handshakeError(GetLastError());
  }
  if (!WinHttpReceiveResponse(request, nullptr)) return handshakeError(GetLastError());
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  if (status != 101) {
    return Error::WithPayload(fmt::format("websocket handshake: bad response status {}", status),
                              HTTPStatus{static_cast<int>(status)});
  }
  impl->socket = WinHttpWebSocketCompleteUpgrade(request, 0);
  if (impl->socket == nullptr) return handshakeError(GetLastError());
  WinHttpSetTimeouts(impl->socket, hs, hs, static_cast<int>(millis(limits.Write)), hs);
  return std::shared_ptr<SessionSocket>(new SessionSocket(std::move(impl)));
}

Result<void> SessionSocket::WriteText(std::string_view data) {
  std::lock_guard lock(impl_->writeMu);
  return send(*impl_, data);
}

Result<void> SessionSocket::WriteTextAndClose(std::string_view data) {
  std::lock_guard lock(impl_->writeMu);
  TRY(send(*impl_, data));
  impl_->closed = true;
  const DWORD rc = WinHttpWebSocketShutdown(impl_->socket, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
  if (rc != NO_ERROR) return sendError(*impl_, rc);
  return Ok();
}

void SessionSocket::SendClose() {
  std::unique_lock lock(impl_->writeMu, std::defer_lock);
  // A write in progress may be stuck; the close message is left out rather than waited for.
  for (int i = 0; i < 100 && !lock.try_lock(); ++i) Sleep(10);
  if (!lock.owns_lock() || impl_->closed || impl_->aborted) return;
  impl_->closed = true;
  WinHttpWebSocketShutdown(impl_->socket, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
}

void SessionSocket::Abort() {
  if (impl_->aborted.exchange(true)) return;
  // Closing the handle ends a send blocked on it at once (a close handshake would wait on
  // the peer); later calls see aborted and touch the handle no more.
  std::lock_guard lock(impl_->handleMu);
  if (impl_->socket != nullptr) WinHttpCloseHandle(impl_->socket);
  impl_->socket = nullptr;
}

}  // namespace tavro::backend
