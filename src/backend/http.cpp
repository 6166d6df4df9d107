/*
 * Runs each request as one blocking curl transfer. DoHTTP checks the URL, sets up a handle and
 * stays in curl_easy_perform, which calls back into writeHeader, writeBody, readBody and progress.
 * These callbacks share a Transfer on DoHTTP's stack, where they collect the answer and note why
 * they ended a transfer early. curl reports only a coarse code, so DoHTTP reads those notes
 * afterwards to choose the result or the error text.
 */
#include "backend/http.h"

#include <sys/socket.h>

#include <curl/curl.h>

#include "base/format.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace tavro::backend {
namespace {

// curl's global set-up has to precede its other calls. Threads that arrive together wait here
// until the one run has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Counts raw bytes, line ends included, over the whole transfer: headerBytes is not reset when an
// interim answer's lines are dropped.
constexpr std::size_t kMaxHeaderBytes = 256u << 10;

using Clock = std::chrono::steady_clock;

struct Transfer {
  const HttpRequest* req;
  CURL* handle = nullptr;
  std::string body;
  std::vector<std::string> headerLines;
  std::size_t headerBytes = 0;
  std::size_t uploadPos = 0;
  // The source's own error, kept because the callback can hand curl only an abort code.
  std::optional<Error> streamErr;
  std::size_t bodyLimit = 0;  // 0 until the answer's status is known
  bool truncated = false;
  bool headersTooLarge = false;
  // Stall detection: the byte counts last seen and when they last moved.
  std::chrono::milliseconds stall{0};
  // -1 matches no real count, so the first progress call restarts the stall clock.
  curl_off_t lastDown = -1, lastUp = -1;
  Clock::time_point lastMove = Clock::now();
  bool stalled = false;
};

// curl's sockets, opened close-on-exec so that no child process inherits a connection.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Keeps the body up to its limit; past it the transfer ends (nothing more is read).
std::size_t writeBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The status is known once body bytes arrive. With the default MaxBody a 200 may keep 8 MiB, a
  // 404 only 16 KiB.
  if (t->bodyLimit == 0) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool ok = status >= 200 && status <= 299;
    t->bodyLimit = ok ? t->req->MaxBody : std::min(t->req->MaxBody, kMaxErrorBodyBytes);
  }
  const std::size_t len = size * n;
  const std::size_t room = t->bodyLimit - std::min(t->bodyLimit, t->body.size());
  // With a limit of 10, 8 bytes kept and 5 arriving, room is 2: two bytes are added and the
  // transfer ends. A body that ends exactly at the limit is not marked truncated.
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, len);
  return len;
}

std::size_t writeHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  t->headerBytes += line.size();
  if (t->headerBytes > kMaxHeaderBytes) {
    // curl reports this as the same write error as a body past its limit; truncated stays false,
    // so DoHTTP does not turn it into success.
    t->headersTooLarge = true;
    return 0;  // ends the transfer
  }
  if (line.starts_with("HTTP/")) t->headerLines.clear();  // a new answer (after 100 Continue)
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty() && !line.starts_with("HTTP/")) t->headerLines.emplace_back(line);
  return size * n;
}

std::size_t readBody(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t cap = size * n;
  if (t->req->Stream) {
    auto got = t->req->Stream(std::span<char>(buf, cap));
    if (!got) {
      t->streamErr = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }
  const std::string& b = *t->req->Body;
  // Each call continues at uploadPos; once the whole body is handed over, k is 0 and curl takes
  // that as its end.
  const std::size_t k = std::min(cap, b.size() - t->uploadPos);
  std::memcpy(buf, b.data() + t->uploadPos, k);
  t->uploadPos += k;
  return k;
}

// Called about once a second even while nothing moves: ends a stopped, late or stalled transfer.
int progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->Stop.stop_requested()) return 1;
  const auto now = Clock::now();
  if (t->req->Deadline && now >= *t->req->Deadline) return 1;
  // Movement in either direction counts, so a long upload with no answer yet is not a stall.
  if (dlnow != t->lastDown || ulnow != t->lastUp) {
    t->lastDown = dlnow;
    t->lastUp = ulnow;
    t->lastMove = now;
  } else if (now - t->lastMove >= t->stall) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

Result<void> CheckURL(const std::string& url) {
  globalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error("out of memory", &kBuildRequest);
  // Without flags the parser neither guesses nor defaults a scheme: "example.com/x" is an error.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Error(fmt::format("parse URL: {}", curl_url_strerror(rc)), &kBuildRequest);
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return Error("parse URL: missing scheme", &kBuildRequest);
  }
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return Error(fmt::format("unsupported protocol scheme {}", Quote(s)), &kBuildRequest);
  }
  return Ok();
}

Result<HttpResponse> DoHTTP(const HttpRequest& req) {
  // Must stay ahead of curl_easy_init, because it also performs curl's global set-up.
  TRY(CheckURL(req.URL));
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return Error("curl: cannot make a transfer handle", &kBuildRequest);
  CURL* c = h.get();

  const Timeouts limits = CurrentTimeouts();
  Transfer t;
  t.req = &req;
  t.handle = c;
  t.stall = req.Stall.value_or(limits.Stall);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    // The append returns the list's head, the same node once the list is not empty. Ownership is
    // let go first, or reset would free the list it is about to hold.
    if (l != nullptr) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  // curl adds these on its own; the requests carry only the headers their callers set.
  addHeader("Accept:");
  addHeader("Expect:");
  for (const auto& line : req.Headers) addHeader(line);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &writeHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Without this curl does not call progress, and Stop, Deadline and the stall limit would have no
  // effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.Connect.count()));

  // A Body that is set but empty still counts as a body and is sent with length 0.
  const bool hasBody = req.Stream || req.Body.has_value();
  if (hasBody) {
    const curl_off_t len = req.Stream ? req.StreamLength
                                      : static_cast<curl_off_t>(req.Body->size());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);  // a PUT with a read callback...
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &readBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, len);
    if (req.Stream) curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    if (req.Method != "PUT") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());  // ...or any method
    }
  } else if (req.Method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;  // the body's limit, not a failure
  if (rc != CURLE_OK) {
    // Comes before the abort check below: an abort from readBody has the same code as one from
    // progress.
    if (t.streamErr) return Wrap("read body: {}", *t.streamErr);
    if (t.headersTooLarge) return Error(fmt::format("{}: answer headers larger than {} bytes", req.Method, kMaxHeaderBytes));
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      if (t.stalled) {
        return Error(fmt::format("{}: stalled: nothing sent or received for {}", req.Method, SecondsText(t.stall)));
      }
      // Neither case sets a flag in progress, so Stop is asked again; if it was not requested, the
      // deadline is what remains.
      return Error(req.Stop.stop_requested() ? "context canceled" : "context deadline exceeded");
    }
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // The URL stays out of the text: a pre-signed upload URL carries its permission.
    return Error(fmt::format("{}: {}", req.Method, detail));
  }
  // Any final status is a result here: a 404 comes back as a response, and the caller must look at
  // Status.
  return HttpResponse{static_cast<int>(status), std::move(t.body), std::move(t.headerLines), t.truncated};
}

}  // namespace tavro::backend
