// The HTTP/1.1 server: the accept loop and one task per connection, all calling one handler.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "server/connection.hpp"

namespace server {

// What the service manager is told from the loops; any of it may be left out.
struct Supervision {
    std::function<void()> ready;            // once, when the loops run with the port open
    std::chrono::microseconds watchdog{0};  // the manager's watchdog period; zero runs no watchdog
    std::function<void()> alive;            // every half period while every loop turns (watchdog.hpp)
};

// Serves the listening socket for ever on one thread per core. Returns only when accepting fails with
// an error that is not temporary, with that error's description.
std::string serve(int listenFd, Handler handler, Supervision supervision = {});

}  // namespace server
