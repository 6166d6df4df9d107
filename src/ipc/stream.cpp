#include <cstring>
#include <optional>
#include <string_view>

#include "ipc/line_reader.h"
#include "ipc/protocol.h"

namespace tavro::ipc {

// The lines come from the one line reader; a failed read or an over-long line is sticky:
// nothing is read after it.
struct StreamDecoder::Impl {
  Reader* reader;
  LineSplitter lines;
  std::optional<Error> readErr;

  explicit Impl(Reader& r) : reader(&r) {}

  // The next line without its line end; nullopt at the end of the stream or after a
  // failure (readErr set).
  std::optional<std::string_view> readLine() {
    for (;;) {
      if (readErr) return std::nullopt;
      Result<std::optional<std::string_view>> line = lines.Next();
      if (!line) {
        readErr = line.error();
        return std::nullopt;
      }
      if (*line || lines.Ended()) return *line;
      const std::span<char> room = lines.Room();
      Result<std::size_t> n = reader->Read({room.data(), room.size()});
      if (!n) {
        readErr = n.error();
      } else if (*n == 0) {
        lines.End();
      } else {
        lines.Filled(*n);
      }
    }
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
