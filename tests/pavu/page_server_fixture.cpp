// A loopback transport in a process of its own, for tests that measure what another process
// can make it spend (descriptors, memory) or that take its rights away (user, threads).
//
//   page_server_fixture [--uid N] [--read-timeout-ms N] [--no-new-threads]
//
// --uid: run as that user (needs root; set before the server starts). --no-new-threads:
// once the server runs, RLIMIT_NPROC 0, so that no further thread can be made.
// Prints "ready <port> <secret> <threads-denied 0|1>", then answers lines on stdin:
// "stats" -> "stats <open descriptors> <peak RSS kB>", "reset-peak" -> "ok"; "quit" or the
// end of input stops the server and exits.
//
// GET "/" answers a page of 8 KiB that begins "<!doctype html><title>Tavro</title>"; any
// other request "<method> <path> <body size>". The hub has an echo handler on "/ws".
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "pavu/transport/transport.h"

namespace {

using namespace pavu;

class Echo : public websocket::MessageHandler {
 public:
  void OnClose(websocket::Session&) override {}
  tavro::Result<void> OnConnect(websocket::Session&) override { return tavro::Ok(); }
  tavro::Result<std::optional<websocket::Envelope>> OnMessage(websocket::Session&,
                                                              const websocket::Request& req) override {
    websocket::Envelope e;
    e.Payload = req.Type;
    return std::optional<websocket::Envelope>(e);
  }
};

http::Response page(const http::Request& req) {
  http::Response r;
  r.Headers.Set("Content-Type", "text/html; charset=utf-8");
  if (req.Method == "GET" && req.Path == "/") {
    static const std::string kPage = "<!doctype html><title>Tavro</title><p>" + std::string(8192, 'x') + "</p>";
    r.Body = kPage;
  } else {
    r.Body = req.Method + " " + req.Path + " " + std::to_string(req.Body.size());
  }
  return r;
}

long peakRssKb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long openDescriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool threadsDenied() {
  try {
    std::thread([] {}).join();
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int uid = -1;
  bool noNewThreads = false;
  transport::ServerLimits limits;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--uid" && i + 1 < argc) {
      uid = std::atoi(argv[++i]);
    } else if (a == "--read-timeout-ms" && i + 1 < argc) {
      limits.ReadTimeout = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (a == "--no-new-threads") {
      noNewThreads = true;
    } else {
      std::fprintf(stderr, "page_server_fixture: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                   ::setuid(static_cast<uid_t>(uid)) != 0)) {
    std::perror("page_server_fixture: switching user");
    return 2;
  }

  auto hub = std::make_shared<websocket::Hub>();
  hub->RegisterHandler("/ws", std::make_shared<Echo>());
  auto t = transport::NewLoopbackTransport(page, hub, {transport::WithLimits(limits)});
  if (auto r = t->Start(); !r) {
    std::fprintf(stderr, "page_server_fixture: %s\n", r.error().Message().c_str());
    return 1;
  }
  bool denied = false;
  if (noNewThreads) {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_NPROC, &none);
    denied = threadsDenied();
  }
  auto cfg = t->Config();
  std::cout << "ready " << cfg.Port << " " << cfg.Secret << " " << (denied ? 1 : 0) << std::endl;
  for (std::string cmd; std::getline(std::cin, cmd) && cmd != "quit";) {
    if (cmd == "stats") {
      std::cout << "stats " << openDescriptors() << " " << peakRssKb() << std::endl;
    } else if (cmd == "reset-peak") {
      std::ofstream("/proc/self/clear_refs") << "5";
      std::cout << "ok" << std::endl;
    }
  }
  (void)t->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return 0;
}
