// The host end to end with the real WebKitGTK under a private Xvfb:
//  - binding round trip (page call -> native -> promise settled), 1,000 calls, p50/p99, as a
//    ratio to a fetch() round trip from the same page to the same loopback server;
//  - 10,000 Eval pushes from a background thread: all delivered in order, time to drain;
//  - resident memory of this process plus its WebKit processes with one window open.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "pavu/desktop/bridge.h"
#include "../../tests/pavu/xvfb.h"

namespace {

using namespace std::chrono_literals;

// Both loops in measure run n + 1 times because n gaps need n + 1 arrivals. The 50 warm-up rounds
// carry -1 or the query "warm", by which the native side leaves them out of the timing. push
// resynchronises after a mismatch, so one missing index counts once: 0, 1, 3, 4 gives outOfOrder 1
// and expect 5.
constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
// Back-to-back calls: the native side times the gap between one call's arrival and the
// next, i.e. one full round trip (the page's timer is too coarse for it).
window.measure = async function (n) {
  for (let i = 0; i < 50; i++) { await window.ping(-1); await (await fetch("/ping?warm")).text(); }
  for (let i = 0; i <= n; i++) await window.ping(i);
  for (let i = 0; i <= n; i++) await (await fetch("/ping")).text();
  await window.report("done");
};
window.expect = 0; window.outOfOrder = 0;
window.push = function (i) { if (i !== window.expect) window.outOfOrder++; window.expect = i + 1; };
</script></body></html>)HTML";

// Resident set of a process in KiB.
long rssKiB(int pid) {
  // A process that has exited, or one without a VmRSS line such as a kernel thread, counts as 0.
  // stol skips the padding before the number and stops at the unit.
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int parentOf(int pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  // The process name stands in parentheses and may itself hold spaces or parentheses, so parsing
  // starts after the last ")". For "42 (a) b) S 7" the scan begins at "S" and gives 7. A process
  // that is already gone yields -1.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  int ppid = -1;
  char state;
  std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid);
  return ppid;
}

// This process and every process below it.
long treeRssKiB(int root) {
  std::map<int, int> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // atoi gives 0 for names that are not numbers, which leaves only the process directories.
      int pid = std::atoi(e->d_name);
      if (pid > 0) parent[pid] = parentOf(pid);
    }
    closedir(d);
  }
  std::set<int> tree{root};
  // The map is ordered by pid, and a child can have a lower pid than its parent, so passes repeat
  // until one adds nothing. With root 100, 300 under 100 and 200 under 300, the first pass adds
  // 300, the second 200, and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, pp] : parent) {
      if (!tree.contains(pid) && tree.contains(pp)) grew = tree.insert(pid).second || grew;
    }
  }
  long total = 0;
  for (int pid : tree) total += rssKiB(pid);
  return total;
}

// Arrival times of timed calls; the gaps between them are round trips.
struct Arrivals {
  std::mutex mu;  // guards times
  std::vector<std::chrono::steady_clock::time_point> times;
  void Mark() {
    std::lock_guard lock(mu);
    times.push_back(std::chrono::steady_clock::now());
  }
  // p50 and p99 of the gaps, in milliseconds.
  std::pair<double, double> Percentiles() {
    std::lock_guard lock(mu);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) {
      gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    std::sort(gaps.begin(), gaps.end());
    if (gaps.empty()) return {0, 0};
    // With 1000 sorted gaps these are the elements at index 500 and 990.
    return {gaps[gaps.size() / 2], gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)]};
  }
};

}  // namespace

int main() {
  Arrivals bindArrivals, fetchArrivals;
  pavu::testing::Xvfb xvfb;
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  pavu::desktop::Config cfg;
  cfg.Title = "pavu bench";
  cfg.Width = 520;
  cfg.Height = 560;
  auto handler = [&](const pavu::http::Request& req) {
    // Only the bare path is timed; warm-up requests have a query and get the same answer unmarked.
    if (req.Path == "/ping" && req.RawQuery.empty()) fetchArrivals.Mark();
    pavu::http::Response r;
    r.Headers.Set("Content-Type", req.Path == "/ping" ? "text/plain" : "text/html; charset=utf-8");
    r.Body = req.Path == "/ping" ? "pong" : kPage;
    return r;
  };
  pavu::desktop::App host(cfg, handler, nullptr);
  pavu::bridge::App b(host);
  tavro::Channel<std::string> reports(4);
  int status = 0;

  // The measuring runs on its own thread because Run() occupies the main one. Each way out of this
  // thread calls host.Terminate(), so that Run() returns and main gets to the join.
  std::thread driver([&] {
    // Waits up to 15 s (150 times 100 ms) for the window's native handle, then goes on regardless.
    for (int i = 0; i < 150 && b.NativeHandle() == 0; ++i) std::this_thread::sleep_for(100ms);
    (void)b.Bind("ping", [&](double i) {
      if (i >= 0) bindArrivals.Mark();
      return i;
    });
    (void)b.Bind("report", [&](std::string s) { (void)reports.TrySend(std::move(s)); });
    b.Eval("window.measure(1000)");
    std::string text;
    if (reports.ReceiveUntil(std::chrono::steady_clock::now() + 120s, text) != tavro::RecvStatus::kOk) {
      std::fprintf(stderr, "no round-trip report\n");
      status = 1;
      host.Terminate();
      return;
    }
    // The page reports only after awaiting both loops, so all arrivals are recorded by now.
    auto [b50, b99] = bindArrivals.Percentiles();
    auto [f50, f99] = fetchArrivals.Percentiles();
    std::printf("binding round trip (1000 calls): p50 %.3f ms, p99 %.3f ms\n", b50, b99);
    std::printf("fetch round trip   (1000 calls): p50 %.3f ms, p99 %.3f ms\n", f50, f99);
    std::printf("binding / fetch: p50 %.2fx, p99 %.2fx\n", b50 / f50, b99 / f99);

    constexpr int kPushes = 10000;
    auto start = std::chrono::steady_clock::now();
    std::thread pusher([&] {
      for (int i = 0; i < kPushes; ++i) b.Eval(fmt::format("window.push({})", i));
      // Posted last and from the same thread as the pushes, so with delivery in order its answer
      // marks the end of the drain.
      b.Eval("window.report(JSON.stringify({n: window.expect, bad: window.outOfOrder}))");
    });
    pusher.join();
    // Taken after the join, so it covers just the posting calls; the drain time below also counts
    // from start and includes them.
    auto posted = std::chrono::steady_clock::now();
    if (reports.ReceiveUntil(std::chrono::steady_clock::now() + 120s, text) != tavro::RecvStatus::kOk) {
      std::fprintf(stderr, "no eval report\n");
      status = 1;
      host.Terminate();
      return;
    }
    auto drained = std::chrono::steady_clock::now();
    auto e = nlohmann::json::parse(text);
    std::printf("eval pushes: %d delivered, %d out of order; posting %.1f ms, drained after %.1f ms\n",
                e["n"].get<int>(), e["bad"].get<int>(),
                std::chrono::duration<double, std::milli>(posted - start).count(),
                std::chrono::duration<double, std::milli>(drained - start).count());
    // n is the last index received plus one, not a count, so both values are checked: a push lost
    // in the middle still leaves n at 10000 but makes bad 1.
    if (e["n"].get<int>() != kPushes || e["bad"].get<int>() != 0) status = 1;

    std::this_thread::sleep_for(500ms);
    // Measured before Terminate(), while the window and its WebKit processes are still up.
    std::printf("resident memory, program + WebKit processes: %.1f MiB (program alone %.1f MiB)\n",
                treeRssKiB(getpid()) / 1024.0, rssKiB(getpid()) / 1024.0);
    host.Terminate();
  });
  auto r = host.Run();
  // The join also makes the driver's write to status visible before it is read below.
  driver.join();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  return status;
}
