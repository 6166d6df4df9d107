#include <cstring>
#include <optional>
#include <string_view>

#include "ipc/protocol.h"

namespace tavro::ipc {

// The line reader: a buffer that starts at kInitialBufferBytes and doubles up to
// kMaxLineBytes. Bytes [begin, end) are read but not yet handed out; [begin, scanned) is
// known to hold no LF, so each byte is searched once however a long line arrives.
struct StreamDecoder::Impl {
  Reader* reader;
  std::string buf;
  std::size_t begin = 0;
  std::size_t scanned = 0;
  std::size_t end = 0;
  bool eof = false;
  std::optional<Error> readErr;  // sticky: nothing is read after a failure

  explicit Impl(Reader& r) : reader(&r), buf(kInitialBufferBytes, '\0') {}

  // Makes room for more input: moves pending bytes to the front, else grows the buffer.
  Result<void> makeRoom() {
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      scanned -= begin;
      begin = 0;
      if (end < buf.size()) return Ok();
    }
    if (buf.size() >= kMaxLineBytes) {
      return Error(fmt::format("line too long: no line end within {} bytes", kMaxLineBytes),
                   &kLineTooLong);
    }
    std::string bigger;
    bigger.resize(std::min(buf.size() * 2, kMaxLineBytes));
    std::memcpy(bigger.data(), buf.data(), end);
    buf = std::move(bigger);
    return Ok();
  }

  // The next line without its line end; nullopt at the end of the stream or after a
  // failure (readErr set).
  std::optional<std::string_view> readLine() {
    for (;;) {
      if (readErr) return std::nullopt;
      if (const void* lf = std::memchr(buf.data() + scanned, '\n', end - scanned)) {
        std::size_t at = static_cast<const char*>(lf) - buf.data();
        std::string_view line(buf.data() + begin, at - begin);
        begin = scanned = at + 1;
        return dropCR(line);
      }
      scanned = end;
      if (eof) {
        if (begin == end) return std::nullopt;
        std::string_view line(buf.data() + begin, end - begin);
        begin = scanned = end;
        return dropCR(line);
      }
      if (end == buf.size()) {
        if (Result<void> r = makeRoom(); !r) {
          readErr = r.error();
          return std::nullopt;
        }
      }
      Result<std::size_t> n = reader->Read({buf.data() + end, buf.size() - end});
      if (!n) {
        readErr = n.error();
      } else if (*n == 0) {
        eof = true;
      } else {
        end += *n;
      }
    }
  }

  static std::string_view dropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  static bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
  }
};

StreamDecoder::StreamDecoder(Reader& r) : impl_(std::make_unique<Impl>(r)) {}
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;
StreamDecoder::~StreamDecoder() = default;

Result<Event> StreamDecoder::Next() {
  for (;;) {
    std::optional<std::string_view> line = impl_->readLine();
    if (!line) {
      if (impl_->readErr) return Wrap("ipc: stream read: {}", *impl_->readErr);
      return Error::Of(kEndOfStream);
    }
    if (Impl::blank(*line)) continue;
    return DecodeLine(*line);
  }
}

StreamDecoder NewStreamDecoder(Reader& r) { return StreamDecoder(r); }

}  // namespace tavro::ipc
