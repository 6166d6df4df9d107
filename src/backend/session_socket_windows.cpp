// The session WebSocket on WinHTTP's WebSocket API (TLS through Schannel and the system's
// certificate store for wss). The socket's handles belong to one sender thread, which makes
// every WinHTTP call on them and closes them itself, once; no other thread touches them, as
// WinHTTP reuses handle values and a close racing a call could hit somebody else's handle.
// A write hands its message to the sender and waits for the send, for Abort or for the write
// limit, so neither a stop nor a stalled write waits behind a send stuck in WinHTTP (wine's
// does not end a send when its handle is closed). The sender ends, closing the handles, once
// it is idle after Abort or the destructor: at once, or when a stuck send ends at its
// time-out. (With WinHTTP's asynchronous WebSocket sends, wine left the stream short under
// many concurrent senders, every send reported done; so the sends are synchronous.)
#include "backend/session_socket.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>

#include "backend/http.h"
#include "backend/winhttp_text.h"
#include "base/format.h"
#include "base/wide.h"

namespace tavro::backend {
namespace {

using Clock = std::chrono::steady_clock;

// What the writers share with the sender thread.
struct Sender {
  enum class Job { kNone, kSend, kShutdown };
  std::mutex mu;
  std::condition_variable cv;
  Job job = Job::kNone;  // guarded by mu: the job waiting for the sender or under way
  bool done = false;     // guarded by mu: the last job ended, with result
  DWORD result = 0;      // guarded by mu
  bool ended = false;    // guarded by mu: Abort, a stalled write or the destructor; no more jobs
  std::string message;   // the job's message, kept here while the send may still read it
  // The handles, used and closed by the sender thread alone once it runs.
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET socket = nullptr;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return job != Job::kNone || ended; });
      if (ended) break;
      const Job j = job;
      lock.unlock();
      const DWORD rc = j == Job::kSend
                           ? WinHttpWebSocketSend(socket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, message.data(),
                                                  static_cast<DWORD>(message.size()))
                           : WinHttpWebSocketShutdown(socket, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
      lock.lock();
      job = Job::kNone;
      done = true;
      result = rc;
      cv.notify_all();
    }
    lock.unlock();
    closeHandles();
  }

  void closeHandles() {
    for (HINTERNET* h : {&socket, &connection, &session}) {
      if (*h != nullptr) WinHttpCloseHandle(*h);
      *h = nullptr;
    }
  }

  void end() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

DWORD millis(std::chrono::milliseconds d) {
  return static_cast<DWORD>(std::clamp<long long>(d.count(), 1, 0x7fffffff));
}

// Keeps why a certificate was refused (the handshake's calls are synchronous, so the
// callback runs on the dialling thread).
void CALLBACK onSecureFailure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr) {
    *reinterpret_cast<DWORD*>(context) = *static_cast<const DWORD*>(info);
  }
}

}  // namespace

struct SessionSocket::Impl {
  std::mutex writeMu;   // one message after another
  bool closed = false;  // guarded by writeMu: the close message went out
  std::atomic<bool> aborted{false};
  std::chrono::milliseconds writeTimeout{0};
  std::shared_ptr<Sender> sender = std::make_shared<Sender>();
  std::thread thread;  // runs sender->run once the handshake is done

  ~Impl() {
    sender->end();
    // A sender stuck in a send ends at its time-out, on its own.
    if (thread.joinable()) {
      thread.detach();
    } else {
      sender->closeHandles();  // the handshake did not complete: this thread made them
    }
  }
};

namespace {

Error closedError() { return Error("use of closed network connection"); }

Error sendError(SessionSocket::Impl& impl, DWORD code) {
  if (impl.aborted) return closedError();
  // Wine's WinHTTP reports a send that timed out with Winsock's code.
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
    return Errorf("write stalled: the backend took nothing for {}", SecondsText(impl.writeTimeout));
  }
  return Error(WinHTTPText(code));
}

// Hands one job to the sender and waits up to limit for it. A job that does not end in time
// ends the socket: the message may have gone out in part.
Result<void> runJob(SessionSocket::Impl& impl, Sender::Job job, std::string_view message,
                    std::chrono::milliseconds limit) {
  Sender& s = *impl.sender;
  std::unique_lock lock(s.mu);
  if (s.ended || impl.aborted) return closedError();
  s.message.assign(message);
  s.job = job;
  s.done = false;
  s.cv.notify_all();
  s.cv.wait_until(lock, Clock::now() + limit, [&] { return s.done || s.ended; });
  if (s.done) {
    const DWORD rc = s.result;
    lock.unlock();
    if (rc != NO_ERROR) return sendError(impl, rc);
    return Ok();
  }
  if (s.ended) return closedError();
  s.ended = true;
  s.cv.notify_all();
  lock.unlock();
  return sendError(impl, ERROR_WINHTTP_TIMEOUT);
}

Result<void> send(SessionSocket::Impl& impl, std::string_view data) {
  if (impl.closed || impl.aborted) return closedError();
  return runJob(impl, Sender::Job::kSend, data, impl.writeTimeout);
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
  Sender& s = *impl->sender;
  // No proxy: the socket goes straight to the backend.
  s.session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (s.session == nullptr) return Errorf("websocket: {}", WinHTTPText(GetLastError()));
  s.connection = WinHttpConnect(s.session, Widen(host).c_str(), port, 0);
  if (s.connection == nullptr) return Errorf("dial {}: {}", host, WinHTTPText(GetLastError()));
  HINTERNET request = WinHttpOpenRequest(
      s.connection, L"GET", Widen(target).c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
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
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, ctx)) {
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
  s.socket = WinHttpWebSocketCompleteUpgrade(request, 0);
  if (s.socket == nullptr) return handshakeError(GetLastError());
  WinHttpSetTimeouts(s.socket, hs, hs, static_cast<int>(millis(limits.Write)), hs);
  // From here on the handles are the sender's.
  impl->thread = std::thread([sender = impl->sender] { sender->run(); });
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
  return runJob(*impl_, Sender::Job::kShutdown, {}, impl_->writeTimeout);
}

void SessionSocket::SendClose() {
  std::unique_lock lock(impl_->writeMu, std::defer_lock);
  // A write in progress may be stuck; the close message is left out rather than waited for.
  for (int i = 0; i < 100 && !lock.try_lock(); ++i) Sleep(10);
  if (!lock.owns_lock() || impl_->closed || impl_->aborted) return;
  impl_->closed = true;
  // Sent, its answer not waited for; a socket that takes no bytes holds the caller 1 s at most.
  (void)runJob(*impl_, Sender::Job::kShutdown, {}, std::chrono::milliseconds(1000));
}

void SessionSocket::Abort() {
  if (impl_->aborted.exchange(true)) return;
  // The sender closes the handles as soon as it is idle; a write waiting on it fails now.
  impl_->sender->end();
}

}  // namespace tavro::backend
