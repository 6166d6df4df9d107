// backend_bench: a plain benchmark program, run by hand from build/bin.
//   upload: PUTs a 1 GiB file to a loopback server with UploadVideo (in a child process, so
//           that its peak resident memory is its own) and with `curl -T` to the same server;
//           prints both throughputs, their ratio and the uploader's peak RSS above idle.
//   events: console events per second over a loopback session WebSocket.
// Usage: backend_bench [size-MiB] ; backend_bench --upload-child <url> <file> (internal)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "backend/client.h"
#include "backend/upload.h"
#include "peer/routes.h"
#include "peer/test_peer.h"

using namespace tavro;
using Clock = std::chrono::steady_clock;

namespace {

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int uploadChild(const std::string& url, const std::string& file) {
  const long idle = statusKiB("VmRSS:");
  const auto t0 = Clock::now();
  std::int64_t last = 0;
  auto r = backend::UploadVideo(url, file, {backend::WithProgress([&](std::int64_t s, std::int64_t) { last = s; })});
  const double t = seconds(Clock::now() - t0);
  if (!r) {
    std::fprintf(stderr, "upload failed: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("%.6f %ld %ld %lld\n", t, idle, statusKiB("VmHWM:"), static_cast<long long>(last));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--upload-child") return uploadChild(argv[2], argv[3]);
  ::setenv("no_proxy", "*", 1);
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  const std::string file = std::string(tmp ? tmp : "/tmp") + "/tavro-bench-upload.mp4";
  {
    // Real bytes (not a sparse file), written once.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (long i = 0; i < mib; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
    }
    ::close(fd);
  }
  const double bytes = static_cast<double>(mib) * (1 << 20);

  testing::TestPeer peer([](const testing::RecordedRequest&) { return testing::PeerReply{200, "", ""}; });
  peer.KeepBodies(false);
  const std::string url = peer.URL() + "/bucket/video.mp4?sig=x";

  // curl -T first warms the page cache for both.
  const auto c0 = Clock::now();
  const std::string cmd = fmt::format("curl -sS -o /dev/null -H 'Content-Type: video/mp4' -T '{}' '{}'", file, url);
  if (std::system(cmd.c_str()) != 0) return 1;
  const double curlT = seconds(Clock::now() - c0);

  const std::string child = fmt::format("'{}' --upload-child '{}' '{}'", argv[0], url, file);
  FILE* p = ::popen(child.c_str(), "r");
  double ourT = 0;
  long idle = 0, hwm = 0;
  long long last = 0;
  if (p == nullptr || std::fscanf(p, "%lf %ld %ld %lld", &ourT, &idle, &hwm, &last) != 4) return 1;
  ::pclose(p);
  ::unlink(file.c_str());
  std::printf("upload %ld MiB: UploadVideo %.1f MiB/s, curl -T %.1f MiB/s, ratio %.3f\n", mib,
              bytes / ourT / (1 << 20), bytes / curlT / (1 << 20), curlT / ourT);
  std::printf("uploader peak RSS %.1f MiB, idle %.1f MiB, above idle %.1f MiB\n", hwm / 1024.0,
              idle / 1024.0, (hwm - idle) / 1024.0);

  // Session events per second: console records as the forwarding task sends them.
  testing::Routes routes;
  testing::TestPeer ws(routes.Handler());
  ws.KeepBodies(false);
  routes.Set("POST /api/app/sessions",
             testing::JSONReply(R"({"sessionId":"s1","wsUrl":")" + ws.WsURL("/ws") + R"("})"));
  auto client = backend::NewClient(ws.URL(), "tok");
  if (auto s = client->CreateSession("sc", "qa", std::nullopt); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  for (int threads : {1, 4}) {
    const int each = 100000 / threads;
    const std::size_t before = ws.Sockets()[0].Messages.size();
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          (void)client->SendConsoleLog("s1", "log", "GET https://app.example/api/items?page=3 200 (OK) <fetch>",
                                       "https://app.example/static/js/main.4f2a.js", 1234, "console",
                                       1700000000.25 + i);
        }
      });
    }
    for (auto& t : ts) t.join();
    ws.WaitMessages(0, before + static_cast<std::size_t>(each * threads), std::chrono::seconds(120));
    const double t = seconds(Clock::now() - t0);
    std::printf("session events (%d sender%s): %.0f events/s\n", threads, threads > 1 ? "s" : "",
                each * threads / t);
  }
  return 0;
}
