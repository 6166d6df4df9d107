// Diagnostics throughput: RedactText on typical and worst-case messages, whole console
// records through parse + redact, and the assembler over complete request life cycles.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diag/assembler.h"
#include "diag/parser.h"
#include "diag/redactor.h"

namespace {

using nlohmann::json;
using namespace tavro::diag;

// A typical console line of about 200 bytes with one secret in it.
std::string typicalMessage() {
  std::string s =
      "[api] GET /v1/projects/42/items?page=3 failed after 3 retries: 503 Service "
      "Unavailable; retrying with Authorization: Bearer abc.def-ghi and token=tok123 "
      "(request id 7f3c2a1b, user 1288)";
  s.resize(200, ' ');
  return s;
}

// The worst case for the patterns: 4 KiB of key-like words and near-misses with multi-byte
// text, so that every pattern keeps starting matches and the limit must count code points.
std::string worstMessage() {
  std::string s;
  while (s.size() < 4096) s += "token apikey= bearer eyJabc sk-short passwörd€ secret:'q' ";
  s.resize(4096);
  while ((static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  return s;
}

// A plain 4 KiB log dump with no secret: the common long case.
std::string longPlainMessage() {
  std::string s;
  while (s.size() < 4096) s += "render frame 1234 took 16.7ms, layout 3.1ms, paint 2.2ms; ";
  s.resize(4096);
  return s;
}

void BM_RedactText_200B(benchmark::State& state) {
  const std::string msg = typicalMessage();
  for (auto _ : state) benchmark::DoNotOptimize(RedactText(msg));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
}
BENCHMARK(BM_RedactText_200B);

void BM_RedactText_4KiB_Worst(benchmark::State& state) {
  const std::string msg = worstMessage();
  for (auto _ : state) benchmark::DoNotOptimize(RedactText(msg));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
}
BENCHMARK(BM_RedactText_4KiB_Worst);

void BM_RedactText_4KiB_Plain(benchmark::State& state) {
  const std::string msg = longPlainMessage();
  for (auto _ : state) benchmark::DoNotOptimize(RedactText(msg));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
}
BENCHMARK(BM_RedactText_4KiB_Plain);

void BM_RedactURL(benchmark::State& state) {
  const std::string url =
      "https://api.example.com/v1/items/42?access_token=abc123&page=3&sort=desc#section";
  for (auto _ : state) benchmark::DoNotOptimize(RedactURL(url));
}
BENCHMARK(BM_RedactURL);

// Console records per second through parse + redact: a consoleAPICalled event as the
// browser sends it (three arguments, a stack frame with a script URL). The JSON text is
// parsed once outside the loop, as the DevTools client hands the parser a parsed object.
void BM_ConsoleRecord_ParseRedact(benchmark::State& state) {
  const json params = json::parse(R"({
    "type":"log","executionContextId":2,"timestamp":1797258262891.677,
    "args":[{"type":"string","value":"fetch failed for user 1288 with token=tok123 after"},
            {"type":"number","value":3,"description":"3"},
            {"type":"object","className":"Object","description":"Object","objectId":"1.2.3"}],
    "stackTrace":{"callFrames":[{"functionName":"load","scriptId":"3",
      "url":"https://app.example.com/static/js/main.4f3a.js?v=12","lineNumber":1041,
      "columnNumber":17}]}})");
  for (auto _ : state) benchmark::DoNotOptimize(ParseConsoleAPICalled(params));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleRecord_ParseRedact);

// The same including the JSON parse of the event text (what one DevTools message costs).
void BM_ConsoleRecord_JSONParseRedact(benchmark::State& state) {
  const std::string text = R"({
    "type":"log","executionContextId":2,"timestamp":1797258262891.677,
    "args":[{"type":"string","value":"fetch failed for user 1288 with token=tok123 after"},
            {"type":"number","value":3,"description":"3"},
            {"type":"object","className":"Object","description":"Object","objectId":"1.2.3"}],
    "stackTrace":{"callFrames":[{"functionName":"load","scriptId":"3",
      "url":"https://app.example.com/static/js/main.4f3a.js?v=12","lineNumber":1041,
      "columnNumber":17}]}})";
  for (auto _ : state) benchmark::DoNotOptimize(ParseConsoleAPICalled(json::parse(text)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleRecord_JSONParseRedact);

// 10,000 complete request life cycles (start, response, finish) per iteration, with
// realistic header sets.
void BM_Assembler_10000LifeCycles(benchmark::State& state) {
  constexpr int kRequests = 10000;
  std::vector<json> starts, responses, finishes;
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = fmt::format("1234.{}", i);
    starts.push_back({{"requestId", id},
                      {"type", "Fetch"},
                      {"timestamp", 1000.0 + i * 0.001},
                      {"request",
                       {{"method", "GET"},
                        {"url", fmt::format("https://api.example.com/v1/items/{}?page=2&q=x", i)},
                        {"headers",
                         {{"Accept", "application/json"},
                          {"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig"},
                          {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0"},
                          {"Referer", "https://app.example.com/items"}}}}}});
    responses.push_back({{"requestId", id},
                         {"response",
                          {{"status", 200},
                           {"mimeType", "application/json"},
                           {"headers",
                            {{"Content-Type", "application/json"},
                             {"Content-Length", "512"},
                             {"Cache-Control", "no-store"},
                             {"Set-Cookie", "sid=abc; HttpOnly"}}}}}});
    finishes.push_back({{"requestId", id}, {"timestamp", 1000.05 + i * 0.001},
                        {"encodedDataLength", 812}});
  }
  for (auto _ : state) {
    NetworkAssembler a;
    for (int i = 0; i < kRequests; ++i) {
      a.RequestWillBeSent(starts[i]);
      a.ResponseReceived(responses[i]);
      benchmark::DoNotOptimize(a.LoadingFinished(finishes[i]));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_Assembler_10000LifeCycles)->Unit(benchmark::kMillisecond);

// One request's life cycle with `range(0)` other requests in flight, driven the way the
// capture drives the assembler: each event, then the sweep for answers the page never read.
// Half of those in flight have their response, recent enough not to be swept, so the sweep
// has candidates to look at; the per-event cost must not grow with their number.
void BM_Assembler_EventWithPending(benchmark::State& state) {
  const int pendingCount = static_cast<int>(state.range(0));
  NetworkAssembler a;
  constexpr double kNow = 5000.0;
  for (int i = 0; i < pendingCount; ++i) {
    const std::string id = fmt::format("p.{}", i);
    a.RequestWillBeSent({{"requestId", id},
                         {"type", "XHR"},
                         {"timestamp", kNow - 1},
                         {"request", {{"method", "GET"},
                                      {"url", fmt::format("https://api.example.com/poll/{}", i)}}}});
    if (i % 2 == 0) {
      a.ResponseReceived({{"requestId", id},
                          {"timestamp", kNow - 0.5},
                          {"response", {{"status", 200}, {"mimeType", "text/plain"}}}});
    }
  }
  const json start = {{"requestId", "live"},
                      {"type", "Fetch"},
                      {"timestamp", kNow},
                      {"request", {{"method", "GET"}, {"url", "https://api.example.com/x"}}}};
  const json response = {{"requestId", "live"},
                         {"timestamp", kNow + 0.01},
                         {"response", {{"status", 200}, {"mimeType", "application/json"}}}};
  const json finish = {{"requestId", "live"}, {"timestamp", kNow + 0.02},
                       {"encodedDataLength", 812}};
  const double after = 3.0;
  for (auto _ : state) {
    a.RequestWillBeSent(start);
    benchmark::DoNotOptimize(a.Unfinished(kNow, after));
    a.ResponseReceived(response);
    benchmark::DoNotOptimize(a.Unfinished(kNow + 0.01, after));
    benchmark::DoNotOptimize(a.LoadingFinished(finish));
    benchmark::DoNotOptimize(a.Unfinished(kNow + 0.02, after));
  }
  if (a.Pending() != static_cast<std::size_t>(pendingCount)) state.SkipWithError("swept");
  // Three events per iteration.
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_Assembler_EventWithPending)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
