// The HTTP client of http.h on WinHTTP, the system's own client: TLS through Schannel with the
// system's certificate store, the proxy of the environment (http_proxy, https_proxy,
// no_proxy) or else the system's. WinHTTP's asynchronous mode, driven from the calling thread:
// each operation is started there and waited for until it completes, the stop is requested
// or the deadline passes, so a stop ends a call at once even while WinHTTP's own operation
// is stuck. Only the calling thread uses the request handle and it closes it once, at the
// call's end (WinHTTP reuses handle values, so no other thread may close it under the call).
#include "backend/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <boost/url/parse.hpp>

#include "backend/winhttp_text.h"
#include "base/format.h"
#include "base/wide.h"

namespace tavro::backend {
namespace {

constexpr std::size_t kMaxHeaderBytes = 256u << 10;
constexpr std::size_t kChunk = 512u << 10;  // streamed body bytes per write

using Clock = std::chrono::steady_clock;

struct InternetHandle {
  HINTERNET h = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET v) : h(v) {}
  ~InternetHandle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The proxy the environment names for scheme, as curl reads it: http_proxy (lower case only)
// for http, https_proxy or HTTPS_PROXY for https, then all_proxy; empty for none.
std::string envProxy(const std::string& scheme) {
  std::string p = scheme == "https" ? env("https_proxy") : env("http_proxy");
  if (p.empty() && scheme == "https") p = env("HTTPS_PROXY");
  if (p.empty()) p = env("all_proxy");
  if (p.empty()) p = env("ALL_PROXY");
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Whether no_proxy (or NO_PROXY) exempts host: "*", or a comma-separated list of host names
// and domain suffixes (a leading dot optional).
bool bypassesProxy(const std::string& host) {
  std::string list = env("no_proxy");
  if (list.empty()) list = env("NO_PROXY");
  const std::string h = lower(host);
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string item = lower(list.substr(at, end - at));
    at = end + 1;
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item == "*") return true;
    if (!item.empty() && item.front() == '.') item.erase(0, 1);
    if (item.empty()) continue;
    if (h == item || (h.size() > item.size() && h.ends_with(item) && h[h.size() - item.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// The request's state shared with the status callback: one operation in flight at a time.
// It lives until WinHTTP's last callback for the request, so that an operation the call
// abandons (a stop, the deadline) still finds its buffers.
struct Transfer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;        // guarded by mu: the operation in flight completed
  DWORD error = 0;          // guarded by mu: its error, 0 for success
  DWORD bytes = 0;          // guarded by mu: what it read or wrote
  bool stopped = false;     // guarded by mu: the call's stop was requested
  bool connected = false;   // guarded by mu: the connection to the server is up
  DWORD secureFailure = 0;  // guarded by mu: why the certificate was refused
  std::string body;         // the fixed body, sent from here
  std::string buf;          // the streamed chunk or the answer chunk in flight
};

// The request handle's callback context: keeps the transfer alive until the last callback.
struct Holder {
  std::shared_ptr<Transfer> t;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* holder = reinterpret_cast<Holder*>(context);
  if (holder == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;
    return;
  }
  Transfer& t = *holder->t;
  std::lock_guard lock(t.mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      t.connected = true;
      return;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr) t.secureFailure = *static_cast<const DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      t.error = info != nullptr ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError
                                : ERROR_WINHTTP_INTERNAL_ERROR;
      if (t.error == 0) t.error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      t.bytes = info != nullptr ? *static_cast<const DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      t.bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    default:
      return;
  }
  t.done = true;
  t.cv.notify_all();
}

// The request handle, closed once, by the call's own thread, when the call ends.
struct RequestHandle {
  HINTERNET h = nullptr;
  ~RequestHandle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

struct Target {
  std::string scheme;
  std::string host;
  INTERNET_PORT port = 0;
  std::string pathAndQuery;
};

Result<Target> parseTarget(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return Error(fmt::format("parse URL: {}", u.error().message()), &kBuildRequest);
  Target t;
  t.scheme = lower(std::string(u->scheme()));
  if (t.scheme != "http" && t.scheme != "https") {
    return Error(fmt::format("unsupported protocol scheme {}", Quote(t.scheme)), &kBuildRequest);
  }
  if (!u->has_authority() || u->host_address().empty()) {
    return Error("parse URL: no host name", &kBuildRequest);
  }
  if (u->has_userinfo()) return Error("parse URL: credentials in the URL are not sent", &kBuildRequest);
  t.host = std::string(u->host_address());
  if (u->has_port()) {
    if (u->port().empty() || u->port_number() == 0) return Error("parse URL: bad port", &kBuildRequest);
    t.port = u->port_number();
  } else {
    t.port = t.scheme == "https" ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  }
  t.pathAndQuery = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.pathAndQuery += "?" + std::string(u->encoded_query());
  return t;
}

DWORD millis(std::chrono::milliseconds d) {
  return static_cast<DWORD>(std::clamp<long long>(d.count(), 1, 0x7fffffff));
}

}  // namespace

Result<void> CheckURL(const std::string& url) {
  TRY(parseTarget(url));
  return Ok();
}

Result<HttpResponse> DoHTTP(const HttpRequest& req) {
  auto parsedTarget = parseTarget(req.URL);
  if (!parsedTarget) return parsedTarget.error();
  const Target& target = *parsedTarget;
  if (req.Stop.stop_requested()) return Error("context canceled");
  if (req.Deadline && Clock::now() >= *req.Deadline) return Error("context deadline exceeded");

  const Timeouts limits = CurrentTimeouts();
  const std::chrono::milliseconds stall = req.Stall.value_or(limits.Stall);
  const std::string proxy = bypassesProxy(target.host) ? "" : envProxy(target.scheme);
  const bool envSaysDirect = proxy.empty() && !envProxy(target.scheme).empty();

  // No agent name: the requests carry only the headers their callers set.
  InternetHandle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (session.h == nullptr) {
    session.h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                            WINHTTP_FLAG_ASYNC);
  }
  if (session.h == nullptr) {
    return Error(fmt::format("WinHTTP: cannot open a session: {}", WinHTTPText(GetLastError())), &kBuildRequest);
  }
  // Before the connection and the request are made: they take the session's callback.
  WinHttpSetStatusCallback(session.h, &onStatus,
                           WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                               WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                           0);
  // The time-outs end at the deadline too, so that an operation the call abandons at the
  // deadline does not go on long after it.
  auto bounded = [&](std::chrono::milliseconds d) {
    if (!req.Deadline) return d;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.Deadline - Clock::now());
    return std::max(std::min(d, left), std::chrono::milliseconds(1));
  };
  const int connectMs = static_cast<int>(millis(bounded(limits.Connect)));
  const int stallMs = static_cast<int>(millis(bounded(stall)));
  InternetHandle connection(WinHttpConnect(session.h, Widen(target.host).c_str(), target.port, 0));
  if (connection.h == nullptr) {
    return Error(fmt::format("{}: {}", req.Method, WinHTTPText(GetLastError())), &kBuildRequest);
  }
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (target.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
  // Declared after the connection and the session, so closed before them.
  RequestHandle requestHandle{WinHttpOpenRequest(connection.h, Widen(req.Method).c_str(),
                                                 Widen(target.pathAndQuery).c_str(), nullptr, WINHTTP_NO_REFERER,
                                                 WINHTTP_DEFAULT_ACCEPT_TYPES, flags)};
  HINTERNET request = requestHandle.h;
  if (request == nullptr) {
    return Error(fmt::format("{}: {}", req.Method, WinHTTPText(GetLastError())), &kBuildRequest);
  }

  auto shared = std::make_shared<Transfer>();
  Transfer& t = *shared;
  auto* holder = new Holder{shared};
  const auto ctx = reinterpret_cast<DWORD_PTR>(holder);
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, const_cast<DWORD_PTR*>(&ctx), sizeof ctx)) {
    delete holder;
    return Error(fmt::format("{}: {}", req.Method, WinHTTPText(GetLastError())), &kBuildRequest);
  }
  std::stop_callback onStop(req.Stop, [&t] {
    {
      std::lock_guard lock(t.mu);
      t.stopped = true;
    }
    t.cv.notify_all();
  });
  // The error of an operation that failed with code; step names it in the text.
  auto fail = [&](DWORD code, std::string_view step) -> Error {
    if (req.Deadline && Clock::now() >= *req.Deadline) return Error("context deadline exceeded");
    bool connected = false;
    DWORD secureFailure = 0;
    {
      std::lock_guard lock(t.mu);
      connected = t.connected;
      secureFailure = t.secureFailure;
    }
    // Wine's WinHTTP reports a send that timed out with Winsock's code.
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
      if (!connected) {
        return Error(fmt::format("{}: connect: timed out after {}", req.Method, SecondsText(limits.Connect)));
      }
      return Error(fmt::format("{}: stalled: nothing sent or received for {}", req.Method, SecondsText(stall)));
    }
    if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
      return Error(fmt::format("{}: answer headers larger than {} bytes", req.Method, kMaxHeaderBytes));
    }
    // The URL stays out of the text: a pre-signed upload URL carries its permission.
    return Error(fmt::format("{}: {}{}", req.Method, step.empty() ? "" : std::string(step) + ": ",
                             WinHTTPText(code, secureFailure)));
  };
  // Starts one operation and waits for its completion, the stop or the deadline; only this
  // thread uses or closes the request handle. An operation abandoned here ends when the
  // handle is closed (or at its time-out where closing does not end it: wine).
  auto run = [&](std::string_view step, auto start) -> Result<DWORD> {
    {
      std::lock_guard lock(t.mu);
      t.done = false;
      t.error = 0;
      t.bytes = 0;
    }
    if (!start()) return fail(GetLastError(), step);
    std::unique_lock lock(t.mu);
    auto over = [&] { return t.done || t.stopped; };
    if (req.Deadline) {
      t.cv.wait_until(lock, *req.Deadline, over);
    } else {
      t.cv.wait(lock, over);
    }
    if (t.done && t.error == 0) return t.bytes;
    if (t.stopped) return Error("context canceled");
    if (!t.done) return Error("context deadline exceeded");
    const DWORD code = t.error;
    lock.unlock();
    return fail(code, step);
  };

  WinHttpSetTimeouts(request, connectMs, connectMs, stallMs, stallMs);
  DWORD opt = static_cast<DWORD>(stallMs);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &opt, sizeof opt);
  // One connection per call, ended with it, as each call has its own session: none is left
  // open in a pool after the call.
  opt = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &opt, sizeof opt);
  opt = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &opt, sizeof opt);
  opt = static_cast<DWORD>(kMaxHeaderBytes);
  WinHttpSetOption(request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &opt, sizeof opt);
  if (!proxy.empty() || envSaysDirect) {
    const std::wstring name = Widen(proxy);
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy.empty() ? nullptr : const_cast<wchar_t*>(name.c_str());
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  } else if (bypassesProxy(target.host)) {
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  }

  for (const auto& line : req.Headers) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) return Error(fmt::format("header {} has no colon", Quote(line)), &kBuildRequest);
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    const std::wstring w = Widen(line);
    if (value.empty()) {
      // "Name:" removes the header; one that is not there is no error.
      WinHttpAddRequestHeaders(request, w.c_str(), static_cast<DWORD>(w.size()), WINHTTP_ADDREQ_FLAG_REPLACE);
    } else if (!WinHttpAddRequestHeaders(request, w.c_str(), static_cast<DWORD>(w.size()), WINHTTP_ADDREQ_FLAG_ADD)) {
      return Error(fmt::format("header {}: {}", Quote(line.substr(0, colon)), WinHTTPText(GetLastError())),
                   &kBuildRequest);
    }
  }

  if (req.Stream) {
    // The length goes in its own header, so that a body past 4 GiB is sent too.
    const std::wstring length = Widen(fmt::format("Content-Length: {}", req.StreamLength));
    WinHttpAddRequestHeaders(request, length.c_str(), static_cast<DWORD>(length.size()),
                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    TRY(run("", [&] {
      return WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH, ctx);
    }));
    t.buf.assign(kChunk, '\0');
    std::int64_t sent = 0;
    while (sent < req.StreamLength) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, req.StreamLength - sent));
      auto got = req.Stream(std::span<char>(t.buf.data(), want));
      if (!got) return Wrap("read body: {}", got.error());
      if (*got == 0) {
        return Error(fmt::format("read body: the body ended after {} of {} bytes", sent, req.StreamLength));
      }
      TRY(run("", [&] { return WinHttpWriteData(request, t.buf.data(), static_cast<DWORD>(*got), nullptr); }));
      sent += static_cast<std::int64_t>(*got);
    }
  } else {
    if (req.Body && req.Body->size() > 0xffffffffu) {
      return Error("the request body is larger than 4 GiB", &kBuildRequest);
    }
    if (req.Body) t.body = *req.Body;
    const auto n = static_cast<DWORD>(t.body.size());
    TRY(run("", [&] {
      return WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                n > 0 ? t.body.data() : WINHTTP_NO_REQUEST_DATA, n, n, ctx);
    }));
  }
  TRY(run("", [&] { return WinHttpReceiveResponse(request, nullptr); }));

  HttpResponse resp;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(GetLastError(), "read status");
  }
  resp.Status = static_cast<int>(status);
  size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (size > 0) {
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                            WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(size / sizeof(wchar_t));
      const std::string text = Narrow(raw);
      std::size_t at = 0;
      while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (!line.empty() && !line.starts_with("HTTP/")) resp.HeaderLines.push_back(std::move(line));
      }
    }
  }

  const bool ok = resp.Status >= 200 && resp.Status <= 299;
  const std::size_t limit = ok ? req.MaxBody : std::min(req.MaxBody, kMaxErrorBodyBytes);
  t.buf.assign(64u << 10, '\0');
  for (;;) {
    const std::size_t room = limit - std::min(limit, resp.Body.size());
    // One byte past the limit tells a body that ends there from one that goes on.
    const auto want = static_cast<DWORD>(std::min(t.buf.size(), room + 1));
    auto read = run("read answer", [&] { return WinHttpReadData(request, t.buf.data(), want, nullptr); });
    if (!read) return read.error();
    const DWORD got = *read;
    if (got == 0) break;
    if (got > room) {
      resp.Body.append(t.buf.data(), room);
      resp.Truncated = true;
      break;
    }
    resp.Body.append(t.buf.data(), got);
  }
  return resp;
}

}  // namespace tavro::backend
