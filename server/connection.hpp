// Serving one client connection: request after request until either side ends it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <functional>

#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace server {

// Called once per acceptable request, on the coroutine that serves its connection. When it returns the
// server finishes the response and goes on with the connection (or closes it).
using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// The coroutine owns the socket; it returns when the connection is done with.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const Handler& handler);

}  // namespace server
