// A minimal HTTP/1.1 server on 127.0.0.1 for the browser tests of the page: "/" answers with
// RenderPage's document (flags from the query: signedIn=true, onboarding=true) and "/fonts/"
// with FontsHandler, Range header included. Prints "listening <port>" once ready and serves
// until its standard input closes. One thread per connection, since browsers open idle speculative connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "ui/ui.h"

namespace {

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the browser into an error return; a SIGPIPE would end the whole server.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Searching from the first line break skips the request line. The result is a view into head, and
// it is empty when the header is absent, which serve passes on as no range.
std::string_view headerValue(std::string_view head, std::string_view name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    // On a last line without a break find gives npos, and substr cuts the huge length to what is
    // left.
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    // The size test keeps the index in range, and the colon test stops a longer header name with
    // the same beginning from matching.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return v;
    }
  }
  return {};
}

// The match must be bounded by "&" or an end of the query. In "signedIn=true&onboarding=true" the
// second flag is found at 14, after the "&" at 13, and ends at 29, the query's size.
bool queryFlag(std::string_view query, std::string_view name) {
  std::string needle = std::string(name) + "=true";
  size_t p = query.find(needle);
  return p != std::string_view::npos && (p == 0 || query[p - 1] == '&') &&
         (p + needle.size() == query.size() || query[p + needle.size()] == '&');
}

// extraHeaders is pasted in as it is, so it must be empty or whole lines ending in CRLF. For HEAD
// the length still tells the body's size, but the body isn't sent.
void respond(int fd, int status, std::string_view contentType, std::string_view body,
             std::string_view extraHeaders, bool head) {
  std::string out = fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
      status, contentType, body.size(), extraHeaders);
  if (sendAll(fd, out) && !head) (void)sendAll(fd, body);
}

void serve(int fd) {
  std::string req;
  char buf[4096];
  // The head may arrive in pieces, so it is gathered up to the blank line or about 64 KiB. A
  // connection closed before that ends its thread here.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 64 * 1024) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    req.append(buf, static_cast<size_t>(n));
  }
  // The views below, up to the path and range handed to FontsHandler, point into req, so req must
  // not change from here on.
  std::string_view head(req);
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
    ::close(fd);
    return;
  }
  std::string_view method = head.substr(0, sp1);
  // For "GET /?signedIn=true HTTP/1.1" the spaces are at 3 and 19, so the target is the 15
  // characters from 4.
  std::string_view target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = target.find('?') == std::string_view::npos
                               ? std::string_view()
                               : target.substr(target.find('?') + 1);
  bool isHead = method == "HEAD";

  if (path == "/") {
    auto page = tavro::ui::RenderPage(queryFlag(query, "signedIn"), queryFlag(query, "onboarding"));
    if (page) {
      respond(fd, 200, "text/html; charset=utf-8", *page, "", isHead);
    } else {
      // The render error travels in the body, so it can be read in the browser.
      respond(fd, 500, "text/plain; charset=utf-8", "render: " + page.error().Message(), "",
              isHead);
    }
  } else {
    tavro::ui::StaticRequest sreq{.path = path, .range = headerValue(head, "Range")};
    tavro::ui::StaticResponse r = tavro::ui::FontsHandler(sreq);
    std::string extra;
    if (r.acceptRanges) extra += "Accept-Ranges: bytes\r\n";
    if (!r.contentRange.empty()) extra += fmt::format("Content-Range: {}\r\n", r.contentRange);
    respond(fd, r.status, r.contentType, r.body, extra, isHead);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int main() {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, so that servers running side by side don't collide;
  // getsockname reads the choice back for the printed line.
  addr.sin_port = 0;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(ls, 64) != 0) {
    std::perror("page_server: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening %d\n", ntohs(addr.sin_port));
  // Output to a pipe is buffered, so without the flush the waiting test would not see the port.
  std::fflush(stdout);
  // The test that started this server holds its standard input; end with it.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    // Ends at once without running static destructors, which connection threads might still be
    // relying on.
    std::_Exit(0);
  }).detach();
  while (true) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    // The thread takes over fd; serve closes it on each of its return paths.
    std::thread(serve, fd).detach();
  }
}
