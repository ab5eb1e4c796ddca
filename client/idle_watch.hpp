// The watch over a connection while it sits idle in the pool.
#pragma once

#include <chrono>

#include "client/pool.hpp"
#include "client/upstream_conn.hpp"

namespace client {

// Ends the connection when the upstream closes it, sends bytes nobody asked for, or leaves it idle for
// `idleTimeout`. A watch that finds the connection taken by an exchange leaves it alone. Plain
// completion handlers, not a coroutine: a watch starts every time an answer ends, and most end a moment
// later when the next exchange takes the connection.
void watchIdle(Pool& pool, const ConnPtr& conn, unsigned generation, std::chrono::seconds idleTimeout);

}  // namespace client
