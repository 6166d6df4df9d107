// Stand-ins for the DevTools client and launcher tests: a browser's end of a DevTools pipe
// that runs a script, and a plain HTTP server on loopback (a test page's site).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "diag/cdp_client.h"

namespace tavro::diag::testing {

// The browser's end of a DevTools pipe, used by the script thread only: messages are JSON
// texts, each ended by a NUL byte.
class FakePipeEnd {
 public:
  FakePipeEnd(platform::UniqueFd fromClient, platform::UniqueFd toClient)
      : in_(std::move(fromClient)), out_(std::move(toClient)) {}
  // The next message, or nullopt once the client's end has closed.
  std::optional<std::string> Read();
  void Write(const std::string& text) { WriteRaw(text + std::string(1, '\0')); }
  // Bytes as they are (pieces of messages, several at once).
  void WriteRaw(const std::string& bytes);
  // Closes both of the browser's ends, as a browser that exits.
  void Drop();
  // How many bytes the client has written that are not read yet.
  std::size_t Unread() const;

 private:
  platform::UniqueFd in_, out_;
  std::string buf_;
};

// A stand-in browser on a DevTools pipe: Pipe() is the client's end; the script runs on its
// own thread against the browser's end from the start.
class FakeBrowserPipe {
 public:
  explicit FakeBrowserPipe(std::function<void(FakePipeEnd&)> script);
  ~FakeBrowserPipe();  // waits for the script to end (close the client first)
  std::shared_ptr<DevToolsPipe> Pipe() const { return pipe_; }

 private:
  std::shared_ptr<DevToolsPipe> pipe_;
  std::thread thread_;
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
