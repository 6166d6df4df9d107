// Diagnostics capture figures on the real browser: the time from Start until the capture
// runs, and how many console events per second the capture takes in from a page logging in
// a tight loop while one consumer drains the queue (drops are counted, never waited for).
//
// Usage: diag_capture_bench [messages]   (TAVRO_BROWSER_PATH: the browser; the test wrapper
// tests/diag/chromium-wrapper.sh is used when it is unset)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "diag/capture.h"
#include "fake_devtools.h"

using namespace tavro;
using namespace tavro::diag;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the events the DevTools reader delivers before the capture handles them.
class CountingClient : public CDPClientIface {
 public:
  explicit CountingClient(std::shared_ptr<DevToolsPipe> pipe) : inner(std::move(pipe)) {}
  std::atomic<long> events{0};
  std::atomic<bool> endSeen{false};
  Clock::time_point first{}, last{};  // read task only until endSeen
  void Close() override { inner.Close(); }
  Result<void> Connect(const std::string& url, EventCallback cb) override {
    return inner.Connect(url, [this, cb](const std::string& m, const nlohmann::json& p) {
      if (m == "Runtime.consoleAPICalled") {
        const auto now = Clock::now();
        if (events.fetch_add(1) == 0) first = now;
        last = now;
        const auto& args = p.value("args", nlohmann::json::array());
        if (!args.empty() && args[0].value("value", nlohmann::json()) == "END") endSeen = true;
      }
      cb(m, p);
    });
  }
  Result<std::string> Send(const std::string& m, const std::optional<nlohmann::json>& p) override {
    return inner.Send(m, p);
  }
  CDPClient inner;
};

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::atol(argv[1]) : 50000;
  if (std::getenv("TAVRO_BROWSER_PATH") == nullptr) {
    ::setenv("TAVRO_BROWSER_PATH", TAVRO_CHROMIUM_WRAPPER, 1);
  }
  std::atomic<bool> go{false};
  const std::string page = fmt::format(R"(<!doctype html><script>
async function poll() {{
  const r = await fetch("/go", {{cache: "no-store"}});
  if ((await r.text()) !== "1") {{ setTimeout(poll, 50); return; }}
  for (let i = 0; i < {}; i++) console.log("tight loop message", i);
  console.log("END");
}}
poll();
</script>)", messages);
  testing::FakeHTTP site([&](const std::string& target) -> testing::FakeHTTP::Answer {
    if (target == "/") return {200, page, "text/html"};
    if (target == "/go") return {200, go ? "1" : "0", "text/plain"};
    return {404, "", "text/plain"};
  });

  // The capture logs one line per dropped record: keep them in a file and count them.
  char logPath[] = "/tmp/diag-bench-stderr-XXXXXX";
  const int logFd = ::mkstemp(logPath);
  const int savedErr = ::dup(2);
  ::dup2(logFd, 2);

  std::shared_ptr<CountingClient> counting;
  auto cap = NewCapture({[&](Capture& c) {
    c.newClient = [&counting](const Launched& l) {
      counting = std::make_shared<CountingClient>(l.Pipe);
      return counting;
    };
    c.maxConsole = std::numeric_limits<std::int64_t>::max();
  }});
  const std::string profile =
      (std::filesystem::temp_directory_path() / fmt::format("tavro-cdp-profile-bench-{}", ::getpid())).string();
  const auto t0 = Clock::now();
  auto started = cap->Start(fmt::format("http://127.0.0.1:{}/", site.Port()), profile);
  const auto startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!started) {
    ::dup2(savedErr, 2);
    fmt::print(stderr, "start failed: {}\n", started.error());
    return 1;
  }
  std::atomic<long> received{0};
  std::thread consumer([&] {
    while (cap->ConsoleQueue().Receive()) ++received;
  });
  go = true;
  const auto limit = Clock::now() + std::chrono::seconds(120);
  while (!counting->endSeen && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cap->Stop();
  consumer.join();
  ::dup2(savedErr, 2);

  std::ifstream in(logPath);
  long drops = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("diag: consoleCh full, dropping record") != std::string::npos) ++drops;
  }
  ::unlink(logPath);
  const double secs = std::chrono::duration<double>(counting->last - counting->first).count();
  const long events = counting->events.load();
  fmt::print("start to capture started: {:.0f} ms\n", startMs);
  fmt::print("console events: {} in {:.3f} s = {:.0f} events/s\n", events, secs,
             secs > 0 ? static_cast<double>(events) / secs : 0.0);
  fmt::print("records received by the consumer: {}, dropped as queue full: {}\n", received.load(), drops);
  return counting->endSeen ? 0 : 2;
}
