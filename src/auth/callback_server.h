// The sign-in call-back server: an HTTP server on the loopback addresses that answers a GET
// of "/callback" with the signed-in page and offers the first non-empty "code" query value
// to a queue with room for one, without waiting. Other paths get 404, other methods 405, a
// connection from another local user's socket 403, and none of them gives a code.
//
// Thread contract: the server runs on its own thread (one io_context); every socket is
// touched only there. Start and the destructor are called by the owning thread; the
// destructor closes the listener and every connection and joins the thread, so the port is
// free once it returns.
#pragma once

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/error.h"

namespace tavro::auth {

class CallbackServer {
 public:
  // Listens on 127.0.0.1 and [::1] at one port the system chooses (IPv4 alone when the
  // machine has no IPv6 loopback); codes go to `codes`, which must outlive the server.
  static Result<std::unique_ptr<CallbackServer>> Start(Channel<std::string>& codes);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int Port() const;

  struct Impl;

 private:
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::auth
