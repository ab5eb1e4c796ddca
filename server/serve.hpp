// The HTTP/1.1 server: the accept loop and one coroutine per connection, all calling one handler.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <string>

#include "server/connection.hpp"

namespace server {

// Serves the listening socket for ever on one thread per core. Returns only when accepting fails with
// an error that is not temporary, with that error's description.
std::string serve(int listenFd, Handler handler);

}  // namespace server
