// The service's one request handler: every request the server accepts goes to the upstream device.
#pragma once

#include <asio/awaitable.hpp>

#include "server/request.hpp"
#include "server/response_writer.hpp"

asio::awaitable<void> handleRequest(server::ResponseWriter& w, server::Request& r);
