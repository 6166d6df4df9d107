// The parts of the HTTP client that do not depend on the transfer library: the time limits
// in force, their texts, and the short excerpts of answers that error texts carry.
#include "backend/http.h"

#include <mutex>

#include "base/format.h"
#include "base/utf8.h"
#include "diag/redactor.h"

namespace tavro::backend {
namespace {

std::mutex timeoutsMu;
Timeouts timeouts;  // guarded by timeoutsMu

}  // namespace

std::string SecondsText(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

Timeouts CurrentTimeouts() {
  std::lock_guard lock(timeoutsMu);
  return timeouts;
}

void SetTimeouts(const Timeouts& t) {
  std::lock_guard lock(timeoutsMu);
  timeouts = t;
}

std::string Excerpt(std::string_view body, bool truncated, std::string_view secret) {
  constexpr std::size_t kMax = 200;
  // Credentials are masked before the cut, so that no part of one is left at the excerpt's
  // end: the secret given, then what looks like one. The first 4 KiB are enough for kMax
  // bytes; the secret's length more keeps one that starts there whole.
  const std::size_t scan = 4096 + secret.size();
  std::string text(body.substr(0, scan));
  if (!secret.empty()) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + diag::kMask.size())) {
      text.replace(at, secret.size(), diag::kMask);
    }
  }
  text = diag::RedactText(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < kMax) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
      ++i;
      continue;
    }
    auto d = utf8::DecodeRune(std::string_view(text).substr(i));
    if (d.valid) {
      out.append(text, i, d.width);
    } else {
      utf8::AppendRune(out, utf8::kRuneError);
    }
    i += d.width;
  }
  const bool cut = i < text.size() || body.size() > scan || truncated;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (cut) out += fmt::format("\u2026 ({} bytes{})", body.size(), truncated ? " or more" : "");
  return out;
}

std::string JSONErrorText(std::string_view what) {
  // The reader's own words come before it; the quote and what follows it go.
  if (auto at = what.find("; last read: "); at != std::string_view::npos) what = what.substr(0, at);
  return std::string(what);
}

int StatusOf(const Error& err) {
  const HTTPStatus* st = As<HTTPStatus>(err);
  return st != nullptr ? st->code : 0;
}

}  // namespace tavro::backend
