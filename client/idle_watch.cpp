#include "client/idle_watch.hpp"

#include <asio/dispatch.hpp>

#include "client/idle_bytes.hpp"

namespace client {

namespace {

// The timer counts one idle period; a later period arms it again, and a watch that ends stops it only
// while it still counts that watch's own period.
void stopTimer(UpstreamConn& conn, unsigned generation) {
    if (conn.idleTimer && conn.timedGeneration == generation) conn.idleTimer->cancel();
}

void awaitBytes(Pool& pool, ConnPtr conn, unsigned generation) {
    UpstreamConn& watched = *conn;
    watched.socket().async_wait(asio::ip::tcp::socket::wait_read,
                                [&pool, conn = std::move(conn), generation](const std::error_code&) {
                                    if (!pool.isIdle(conn, generation)) {
                                        stopTimer(*conn, generation);
                                        return;
                                    }
                                    if (conn->isOpen() && peek(*conn) == Peeked::Nothing) {
                                        // A stale wake-up: the watch goes on, and so does the time it has
                                        // left.
                                        awaitBytes(pool, conn, generation);
                                        return;
                                    }
                                    stopTimer(*conn, generation);
                                    if (!pool.remove(conn, generation)) return;
                                    if (conn->isOpen()) {
                                        dropUnsolicited(*conn);
                                    } else {
                                        conn->close();
                                    }
                                });
}

}  // namespace

void watchIdle(Pool& pool, const ConnPtr& conn, unsigned generation, std::chrono::seconds idleTimeout) {
    // The timer and the socket belong to the connection's loop; a connection given back from another
    // one (a TLS connection stays on the loop that opened it) is watched from there.
    asio::dispatch(conn->executor(), [&pool, conn, generation, idleTimeout] {
        if (!pool.isIdle(conn, generation)) return;  // taken again before the watch could begin
        if (!conn->idleTimer) conn->idleTimer.emplace(conn->executor());
        conn->timedGeneration = generation;
        conn->idleTimer->expires_after(idleTimeout);
        conn->idleTimer->async_wait([&pool, conn, generation](const std::error_code& ec) {
            if (ec) return;  // stopped: the connection was taken, closed, or is idle anew
            if (pool.remove(conn, generation)) conn->close();
        });
        awaitBytes(pool, conn, generation);
    });
}

}  // namespace client
