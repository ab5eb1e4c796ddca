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

// Serves the connection from now on, on its socket's loop, until either side ends it; the handler must
// outlive it.
void serveConnection(asio::ip::tcp::socket socket, const Handler& handler);

}  // namespace server
