// Bytes an upstream sends on a connection that carries no exchange: nobody asked for them, so they end
// the connection. Both the pool's watch over idle connections and an exchange about to reuse one look
// for them.
#pragma once

#include "client/upstream_conn.hpp"

namespace client {

enum class Peeked { Nothing, Bytes, Closed };

// Looks at what the upstream sent without taking it and without waiting. A readiness report can be
// stale: the exchange that had the connection before may have read those very bytes itself, given the
// connection back and so started a watch, and only then the old report arrives. A blocking read on
// the empty socket would then hold its thread until the upstream next speaks.
Peeked peek(UpstreamConn& conn);

// Takes up to 256 of the waiting bytes, logs them as an unsolicited response (an HTTP/1.x 408, a server
// saying goodbye to an idle client, goes silently), and closes the connection.
void dropUnsolicited(UpstreamConn& conn);

}  // namespace client
