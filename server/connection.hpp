// Serving one client connection: request after request until either side ends it.
#pragma once

#include <functional>

#include "runtime/socket.hpp"
#include "runtime/task.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace server {

// Called once per acceptable request, on the task that serves its connection. When it returns the
// server finishes the response and goes on with the connection (or closes it).
using Handler = std::function<runtime::Task<void>(ResponseWriter&, Request&)>;

// Serves the connection, on its socket's loop, until either side ends it; the handler must outlive
// the task.
runtime::Task<void> serveConnection(runtime::Socket socket, const Handler& handler);
// The same, on the socket's loop's thread, for a caller that need not learn when it ends: no frame
// then waits for the connection as a whole, and none at all while it is idle.
void startConnection(runtime::Socket socket, const Handler& handler);

}  // namespace server
