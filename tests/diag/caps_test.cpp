// Size caps of console and network records: whatever the page logs or loads, a record that
// reaches the capture's queues is small, and making it does not copy the huge input whole.
// This binary counts the bytes in use on the heap (operator new below) to see the latter.
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "diag/assembler.h"
#include "diag/parser.h"
#include "diag/redactor.h"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

std::size_t usableSize(void* p) {
#ifdef _WIN32
  return _msize(p);
#else
  return malloc_usable_size(p);
#endif
}

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = liveBytes.fetch_add(usableSize(p)) + usableSize(p);
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  liveBytes.fetch_sub(usableSize(p));
  std::free(p);
}

// Heap bytes in use at most while fn ran, above what was in use when it began.
template <class F>
std::size_t peakGrowth(F&& fn) {
  const std::size_t base = liveBytes.load();
  peakBytes.store(base);
  fn();
  return peakBytes.load() - base;
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace tavro::diag {
namespace {

using nlohmann::json;
const std::string E(kMaskEscaped);
const std::string marker(kTruncatedMarker);

std::size_t headerBytes(const Headers& h) {
  std::size_t n = 0;
  for (const auto& [name, value] : h) n += name.size() + value.size();
  return n;
}

std::size_t recordBytes(const ConsoleLog& r) { return r.Text.size() + r.URL.size(); }
std::size_t recordBytes(const NetworkRecord& r) {
  return r.Method.size() + r.URL.size() + r.ResourceType.size() + headerBytes(r.RequestHeaders) +
         (r.ResponseHeaders ? headerBytes(*r.ResponseHeaders) : 0);
}

bool cutWithMarker(const std::string& s, std::size_t limit) {
  return s.ends_with(marker) && utf8::Valid(s) &&
         utf8::CodePoints(s) <= limit + utf8::CodePoints(marker);
}

constexpr std::size_t kHuge = 60u << 20;        // the size of a page's biggest console dump
constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kSmallRecord = 48 * 1024;  // the caps with room for the names

// A 60 MB console message, in each of the three events that carry text, becomes a record cut
// with the marker; the parser holds no copy of the whole message meanwhile.
TEST(RecordCapsTest, HugeConsoleTextIsCutWithoutCopyingIt) {
  // One event at a time, built around one huge string.
  auto event = [](int which) {
    json ev;
    std::string huge(kHuge, 'x');
    if (which == 0) {
      ev["type"] = "log";
      ev["args"] = json::array({json{{"type", "string"}, {"value", "first"}}});
      ev["args"].push_back(json::object());
      ev["args"].back()["value"] = std::move(huge);
      ev["args"].push_back(json{{"type", "object"}, {"description", "Object"}});
    } else if (which == 1) {
      ev["exceptionDetails"] = json{{"text", "Uncaught"}, {"exception", json::object()}};
      ev["exceptionDetails"]["exception"]["description"] = std::move(huge);
    } else {
      ev["entry"] = json{{"level", "error"}};
      ev["entry"]["text"] = std::move(huge);
    }
    return ev;
  };
  (void)ParseConsoleAPICalled(json{{"type", "log"}, {"args", {{{"value", "warm up"}}}}});
  const std::array parsers = {ParseConsoleAPICalled, ParseExceptionThrown, ParseLogEntry};
  for (int i = 0; i < 3; ++i) {
    const json params = event(i);
    std::optional<ConsoleLog> log;
    const std::size_t peak = peakGrowth([&] { log = parsers[i](params); });
    ASSERT_TRUE(log) << i;
    EXPECT_TRUE(cutWithMarker(log->Text, kTextLimit)) << i << ": " << log->Text.size();
    EXPECT_TRUE(log->Text.starts_with(i == 0 ? "first xxx" : "xxx")) << i;
    EXPECT_LT(recordBytes(*log), kSmallRecord) << i;
    EXPECT_LT(peak, 4 * kMiB) << i;
  }
}

// What the page loads from data: URLs (1.5 MB images) or from huge URLs, in requests and in
// the script URL of console messages: every record stays small, so that the queues' 256
// records each stay small too.
TEST(RecordCapsTest, HugeURLsAreCutOrReducedToTheirMediaType) {
  const std::string image = "data:image/png;base64," + std::string(3 * kMiB / 2, 'A');
  const std::string longPath = "https://cdn.example.com/" + std::string(2 * kMiB, 'p') + "?v=1";
  NetworkAssembler a;
  std::size_t queued = 0;
  int wrong = 0;  // counted, not printed: the old URLs are megabytes long
  for (int i = 0; i < 256; ++i) {
    const std::string id = fmt::format("r{}", i);
    a.RequestWillBeSent({{"requestId", id},
                         {"timestamp", 1.0},
                         {"request", {{"method", "GET"}, {"url", i % 2 ? image : longPath}}}});
    const auto rec = a.LoadingFinished({{"requestId", id}, {"timestamp", 1.5}});
    ASSERT_TRUE(rec);
    const bool ok = i % 2 ? rec->URL == "data:image/png;base64," + E + marker
                          : cutWithMarker(rec->URL, kURLLimit) &&
                                rec->URL.starts_with("https://cdn.example.com/ppp");
    wrong += ok ? 0 : 1;
    queued += recordBytes(*rec);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_LT(queued, 256 * 8 * 1024u);

  const auto log = ParseConsoleAPICalled(
      {{"type", "error"},
       {"args", {{{"value", "boom"}}}},
       {"stackTrace", {{"callFrames", {{{"url", longPath}, {"lineNumber", 3}}}}}}});
  ASSERT_TRUE(log);
  EXPECT_TRUE(cutWithMarker(log->URL, kURLLimit)) << log->URL.size();
  const std::size_t peak = peakGrowth([&] { (void)RedactURL(std::string_view(longPath)); });
  EXPECT_LT(peak, kMiB);
}

// A response with thousands of long headers keeps the first ones that fit and counts the
// rest in one last entry.
TEST(RecordCapsTest, HugeHeaderSetsAreCutWithACount) {
  json headers = json::object();
  for (int i = 0; i < 10000; ++i) headers[fmt::format("X-H{:05}", i)] = std::string(1000, 'v');
  NetworkAssembler a;
  a.RequestWillBeSent({{"requestId", "1"}, {"request", {{"url", "https://h/"}, {"headers", headers}}}});
  a.ResponseReceived({{"requestId", "1"}, {"response", {{"status", 200}, {"headers", headers}}}});
  const auto rec = a.LoadingFinished({{"requestId", "1"}});
  ASSERT_TRUE(rec && rec->ResponseHeaders);
  for (const Headers* h : {&rec->RequestHeaders, &*rec->ResponseHeaders}) {
    EXPECT_LE(headerBytes(*h), kHeadersLimit + 64);
    ASSERT_TRUE(h->contains(marker));
    const std::size_t kept = h->size() - 1;
    EXPECT_EQ(h->at(marker), std::to_string(10000 - kept));
    EXPECT_EQ(h->begin()->first, "X-H00000");  // the first ones by name are kept
    EXPECT_EQ(h->begin()->second, std::string(1000, 'v'));
  }
}

// Text longer than what the redaction reads is cut first; a secret that the cut splits, so
// that its rest no longer matches a pattern, is dropped rather than shown.
TEST(RecordCapsTest, TheInputCutNeverShowsHalfASecret) {
  const std::string M(kMask);
  // A long secret masks down to almost nothing, so the text at the cut shows in the output.
  const std::string lead = "token=" + std::string(kInputLimit - 20, 'a') + " ";
  const struct {
    std::string tail;
    std::string want;
  } cases[] = {
      {"sk-abcdefghijklmnopqrstuvwxyz", M + " " + marker},  // sk- and 12 letters at the cut
      {"x eyJhbGciOiJIUzI1NiJ9.e30.sig", M + " x " + marker},
      {"okéééééééééé", M + " okééééé" + marker},  // never inside a character
  };
  for (const auto& c : cases) {
    const std::string out = RedactText(lead + c.tail);
    EXPECT_EQ(out, c.want) << c.tail;
  }
}

}  // namespace
}  // namespace tavro::diag
