// A stand-in DevTools WebSocket endpoint on 127.0.0.1 for the client and capture tests: it
// accepts one connection on its own thread and runs a script against it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavro::diag::testing {

// The server side of one accepted WebSocket connection. Used by the script thread only.
class FakeConn {
 public:
  virtual ~FakeConn() = default;
  // The next text message, or nullopt once the peer closed or the connection failed.
  virtual std::optional<std::string> Read() = 0;
  virtual void Write(const std::string& text) = 0;
  // Writes one text message as frames of at most `fragment` bytes each.
  virtual void WriteFragmented(const std::string& text, std::size_t fragment) = 0;
  // Ends the TCP connection without a WebSocket close.
  virtual void Drop() = 0;
  // Sends a normal-closure close frame and waits for the peer's answer.
  virtual void Close() = 0;
  // The close code of the peer's close frame, when Read ended with one.
  virtual std::optional<int> CloseCode() const = 0;
  // A header of the opening handshake request ("" when absent).
  virtual std::string RequestHeader(const std::string& name) const = 0;
};

class FakeDevTools {
 public:
  // Listens at once; the script runs when the first connection has been accepted.
  explicit FakeDevTools(std::function<void(FakeConn&)> script);
  ~FakeDevTools();  // waits for the script to end (close the client first)
  std::string URL() const;  // ws://127.0.0.1:<port>/devtools/page/FAKE
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain HTTP server on 127.0.0.1 answering every GET with what `answer` returns for its
// target (status, body), one connection at a time, on its own thread, until destroyed.
class FakeHTTP {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };
  explicit FakeHTTP(std::function<Answer(const std::string& target)> answer);
  ~FakeHTTP();
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::diag::testing
