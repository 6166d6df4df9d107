// Byte streams: the reading and writing sides that pipes, sockets and in-memory buffers offer
// to code that should not care which one it has.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro {

// The reading side of a byte stream. Read fills up to buf.size() bytes and returns how many
// it gave; 0 means the stream has ended cleanly (buf must not be empty). A failed read is an
// error. Implementations say which threads may call them; most serve one reader at a time.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// The writing side of a byte stream. Write returns only once every byte is written, or with
// the error that stopped it.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(std::string_view data) = 0;
};

// A Reader over bytes held in memory, handing out at most `chunk` bytes per Read (as a pipe
// does). The bytes must outlive the reader. One thread at a time.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data, std::size_t chunk = 65536)
      : data_(data), chunk_(chunk == 0 ? 1 : chunk) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace tavro
