// FontsHandler: static serving of the embedded font files with single byte ranges.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ui/internal/assets.h"
#include "ui/ui.h"

namespace tavro::ui {
namespace internal {

// Answers font requests from the table of embedded files: the path less its prefix is looked up by
// exact name, and the body sent back is a view into the embedded data or a static text. A Range
// header goes through parseRange, which sorts it into ignore, unsatisfiable or partial, and
// FontsHandler turns these into 200, 416 and 206. No state is kept between requests. Find is a
// linear scan outside the anonymous namespace because the page renderer looks up its sources with
// it too.
const EmbeddedFile* Find(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const EmbeddedFile& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace internal

namespace {

constexpr std::string_view kPrefix = "/fonts/";

// The response only views the body, so the text passed in must outlive it, as string literals do.
StaticResponse textResponse(int status, std::string_view body) {
  StaticResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = body;
  return r;
}

StaticResponse notFound() { return textResponse(404, "404 page not found\n"); }

// Content type by extension; every embedded font is TrueType.
std::string contentTypeFor(std::string_view name) {
  if (name.ends_with(".ttf")) return "font/ttf";
  return "application/octet-stream";
}

// Accepts plain decimal digits only: a sign, a leftover character as in "12x", or a value beyond
// 64 bits gives nullopt.
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

enum class RangeKind { kIgnore, kUnsatisfiable, kPartial };

// One "bytes=" range of a file of `size` bytes. Anything this handler does not serve as a
// single part (other units, malformed text, several ranges) is ignored: the whole file goes.
RangeKind parseRange(std::string_view header, uint64_t size, ByteRange& out) {
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeKind::kIgnore;
  std::string_view rangeSpec = trim(header.substr(kUnit.size()));
  if (rangeSpec.find(',') != std::string_view::npos) return RangeKind::kIgnore;
  size_t dash = rangeSpec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kIgnore;
  std::string_view a = trim(rangeSpec.substr(0, dash));
  std::string_view b = trim(rangeSpec.substr(dash + 1));
  if (a.empty()) {  // suffix: the last b bytes
    auto n = parseNumber(b);
    if (!n) return RangeKind::kIgnore;
    if (*n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // For 1000 bytes, "-200" gives 800-999 and "-5000" gives the whole file; comparing first keeps
    // the subtraction from wrapping.
    out.first = *n >= size ? 0 : size - *n;
    out.last = size - 1;
    return RangeKind::kPartial;
  }
  auto first = parseNumber(a);
  if (!first) return RangeKind::kIgnore;
  // The zero check keeps size - 1 from wrapping; an empty file then ends as unsatisfiable below.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = parseNumber(b);
    // Compared before the end is clamped, so "2000-3000" of 1000 bytes counts as unsatisfiable,
    // while "500-200" is malformed and ignored.
    if (!l || *l < *first) return RangeKind::kIgnore;
    if (*l < last) last = *l;
  }
  if (*first >= size) return RangeKind::kUnsatisfiable;
  out.first = *first;
  out.last = last;
  return RangeKind::kPartial;
}

}  // namespace

StaticResponse FontsHandler(const StaticRequest& req) {
  if (!req.path.starts_with(kPrefix)) return notFound();
  std::string_view name = req.path.substr(kPrefix.size());
  const internal::EmbeddedFile* file = internal::Find(internal::FontFiles(), name);
  if (file == nullptr) return notFound();

  StaticResponse resp;
  resp.contentType = contentTypeFor(name);
  resp.body = file->data;
  resp.acceptRanges = true;
  if (req.range.empty()) return resp;
  const uint64_t size = file->data.size();
  ByteRange r;
  switch (parseRange(req.range, size, r)) {
    case RangeKind::kIgnore:
      return resp;
    case RangeKind::kUnsatisfiable: {
      StaticResponse bad = textResponse(416, "invalid range: failed to overlap\n");
      bad.contentRange = fmt::format("bytes */{}", size);
      bad.acceptRanges = true;
      return bad;
    }
    case RangeKind::kPartial:
      resp.status = 206;
      // Both ends are inclusive, hence the + 1: 800-999 is 200 bytes.
      resp.body = file->data.substr(r.first, r.last - r.first + 1);
      resp.contentRange = fmt::format("bytes {}-{}/{}", r.first, r.last, size);
      return resp;
  }
  return resp;
}

}  // namespace tavro::ui
