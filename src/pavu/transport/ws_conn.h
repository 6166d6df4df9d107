// An upgraded WebSocket connection of the loopback server. Its socket operations run on a
// strand of the server's I/O context; Read and Write block the calling task (never the I/O
// thread) until theirs has completed.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "pavu/http.h"

namespace pavu::transport::internal {

// Answers the handshake for req on sock and calls done with the connection, or with null
// when the handshake failed (a malformed one has been answered by the WebSocket layer).
// done runs on the I/O thread. The connection keeps io alive as long as its socket.
void AcceptWebSocket(std::shared_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::socket sock,
                     boost::beast::http::request<boost::beast::http::string_body> req,
                     std::function<void(std::shared_ptr<http::WebSocketConn>)> done);

}  // namespace pavu::transport::internal
