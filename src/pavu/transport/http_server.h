// The loopback HTTP server proper, on Asio: one I/O thread for every socket, a fixed set of
// handler threads, and bounds on what each connection may cost before anything it sends is
// buffered (ServerLimits). No thread is made per connection.
#pragma once

#include <memory>
#include <string>

#include "pavu/http.h"
#include "pavu/transport/transport.h"

namespace pavu::transport::internal {

// The threads of one transport, made at its first start and kept for its life (upgraded
// WebSocket connections outlive a server run): "pavu-http-io" runs every socket operation,
// accepts and time-outs; "pavu-http-work" threads run the application's handler.
class ServerThreads {
 public:
  // Fails only when not even the I/O thread and one handler thread can be made.
  static Result<std::shared_ptr<ServerThreads>> Start(int handlerThreads);
  ~ServerThreads();  // the threads end once the work still queued on them has

  struct Impl;
  std::shared_ptr<Impl> impl;
};

// What a server run checks and serves.
struct ServeSettings {
  ServerLimits Limits;
  std::string Secret;
  // The request checks with an inner step that answers status 0, run on a request's head
  // before any of its body is read: any other answer goes out as it is and the body is
  // never read.
  http::Handler Gate;
  // The whole chain with the application's handler inside, run once the body is in.
  http::Handler Chain;
};

class HttpServer {
 public:
  // Listens on address:port (close-on-exec) and starts accepting. The error is the bare
  // system error.
  static Result<std::shared_ptr<HttpServer>> Listen(std::shared_ptr<ServerThreads> threads, const std::string& address,
                                                    int port, ServeSettings settings);
  ~HttpServer();

  // Stops accepting, closes the connections with no request in progress and waits until
  // the others have answered and closed; kDeadlineExceeded when the deadline passes first
  // (those connections go on).
  Result<void> Shutdown(Deadline deadline);
  // Waits until the accept loop has ended (it ends once Shutdown has begun).
  void WaitDone();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pavu::transport::internal
