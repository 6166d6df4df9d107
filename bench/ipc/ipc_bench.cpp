// Screenshot lines through the stream decoder, against parsing the same line with
// nlohmann::json alone. A screenshotData event carries a whole image in one line, so the
// largest line the decoder accepts (8 MiB with its LF) is the case that matters.
//
// Counters: payload_copies is the peak of heap bytes allocated during one line (above what
// was allocated before it) divided by the image size; with_buffer adds the decoder's
// retained line buffer, i.e. all copies of the payload alive at the peak.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ipc/protocol.h"

// ---- heap accounting -------------------------------------------------------------------

namespace {
std::atomic<long long> heapNow{0};
std::atomic<long long> heapPeak{0};

void* track(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  long long now = heapNow.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void untrack(void* p) {
  if (p == nullptr) return;
  heapNow.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
// Starts a measurement: the peak restarts from what is allocated now.
long long resetPeak() {
  long long now = heapNow.load();
  heapPeak.store(now);
  return now;
}
}  // namespace

void* operator new(std::size_t n) { return track(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return track(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) track(p);
  return p;
}
void operator delete(void* p) noexcept { untrack(p); }
void operator delete[](void* p) noexcept { untrack(p); }
void operator delete(void* p, std::size_t) noexcept { untrack(p); }
void operator delete[](void* p, std::size_t) noexcept { untrack(p); }

// ---- inputs ----------------------------------------------------------------------------

namespace {

constexpr std::string_view kHead = "{\"type\":\"screenshotData\",\"timestamp\":12.5,\"imageBase64\":\"";
constexpr std::string_view kTail = "\"}";

// The largest accepted line: 8 MiB with its LF, the image Base64 text.
const std::string& line() {
  static const std::string l = [] {
    const std::size_t image = tavro::ipc::kMaxLineBytes - kHead.size() - kTail.size() - 1;
    std::string s(kHead);
    s.reserve(tavro::ipc::kMaxLineBytes);
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < image; ++i) s.push_back(kAlphabet[(i * 7 + i / 64) % 64]);
    s += kTail;
    s += '\n';
    return s;
  }();
  return l;
}

std::size_t imageSize() { return line().size() - kHead.size() - kTail.size() - 1; }

// The same line over and over, handed out in pipe-sized pieces.
class RepeatingReader : public tavro::Reader {
 public:
  explicit RepeatingReader(std::string_view data) : data_(data) {}
  tavro::Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), std::size_t{65536}, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ = (pos_ + n) % data_.size();
    return n;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

void report(benchmark::State& state, long long peakExtra, long long retained) {
  const double image = static_cast<double>(imageSize());
  state.counters["payload_copies"] = static_cast<double>(peakExtra) / image;
  state.counters["with_buffer"] = static_cast<double>(peakExtra + retained) / image;
  state.counters["peak_extra_MiB"] = static_cast<double>(peakExtra) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(line().size()));
}

// The pump's case: one decoder reading line after line.
void BM_NextScreenshot8MiB(benchmark::State& state) {
  RepeatingReader r(line());
  tavro::ipc::StreamDecoder dec(r);
  {
    auto warm = dec.Next();  // grows the line buffer to its final size
    if (!warm) state.SkipWithError(warm.error().Message().c_str());
  }
  long long peakExtra = 0;
  for (auto _ : state) {
    const long long before = resetPeak();
    auto ev = dec.Next();
    peakExtra = std::max(peakExtra, heapPeak.load() - before);
    if (!ev || std::get<tavro::ipc::ScreenshotDataEvent>(*ev).ImageBase64.size() != imageSize()) {
      state.SkipWithError("wrong event");
      break;
    }
    benchmark::DoNotOptimize(ev);
  }
  report(state, peakExtra, static_cast<long long>(tavro::ipc::kMaxLineBytes));
}
BENCHMARK(BM_NextScreenshot8MiB)->Unit(benchmark::kMillisecond);

// A fresh decoder per line: the line buffer grows from 64 KiB to 8 MiB within the line.
void BM_NextScreenshot8MiBFreshDecoder(benchmark::State& state) {
  long long peakExtra = 0;
  for (auto _ : state) {
    const long long before = resetPeak();
    tavro::StringReader r(line());
    tavro::ipc::StreamDecoder dec(r);
    auto ev = dec.Next();
    peakExtra = std::max(peakExtra, heapPeak.load() - before);
    if (!ev) {
      state.SkipWithError(ev.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(ev);
  }
  report(state, peakExtra, 0);
}
BENCHMARK(BM_NextScreenshot8MiBFreshDecoder)->Unit(benchmark::kMillisecond);

// DecodeLine on a line already in memory (no reading, no framing).
void BM_DecodeLineScreenshot8MiB(benchmark::State& state) {
  std::string_view l(line());
  l.remove_suffix(1);
  long long peakExtra = 0;
  for (auto _ : state) {
    const long long before = resetPeak();
    auto ev = tavro::ipc::DecodeLine(l);
    peakExtra = std::max(peakExtra, heapPeak.load() - before);
    benchmark::DoNotOptimize(ev);
  }
  report(state, peakExtra, 0);
}
BENCHMARK(BM_DecodeLineScreenshot8MiB)->Unit(benchmark::kMillisecond);

// The reference: nlohmann::json::parse of the same line into a document.
void BM_NlohmannParseScreenshot8MiB(benchmark::State& state) {
  std::string_view l(line());
  l.remove_suffix(1);
  long long peakExtra = 0;
  for (auto _ : state) {
    const long long before = resetPeak();
    nlohmann::json doc = nlohmann::json::parse(l);
    peakExtra = std::max(peakExtra, heapPeak.load() - before);
    benchmark::DoNotOptimize(doc);
  }
  report(state, peakExtra, 0);
}
BENCHMARK(BM_NlohmannParseScreenshot8MiB)->Unit(benchmark::kMillisecond);

// Many small events, for scale: elapsed lines as a helper sends them several times a second.
void BM_NextElapsedLine(benchmark::State& state) {
  const std::string small = "{\"type\":\"elapsed\",\"seconds\":123.456}\n";
  RepeatingReader r(small);
  tavro::ipc::StreamDecoder dec(r);
  for (auto _ : state) {
    auto ev = dec.Next();
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NextElapsedLine);

}  // namespace

BENCHMARK_MAIN();
