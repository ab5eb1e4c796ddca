#include "client/idle_bytes.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "http/text.hpp"
#include "logging/logger.hpp"

namespace client {

Peeked peek(UpstreamConn& conn) {
    // On TLS the bytes are records, not answers; anything at all (or the end) ends the connection.
    char probe;
    const ssize_t n = ::recv(conn.socket().fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Peeked::Bytes;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // What comes from now on is announced, so the answer's first read need not ask first.
        conn.socket().sawNothingToRead();
        return Peeked::Nothing;
    }
    if (n < 0 && errno == EINTR) return Peeked::Nothing;
    return Peeked::Closed;
}

void dropUnsolicited(UpstreamConn& conn) {
    char buf[256];
    size_t n = 0;
    if (!conn.tls) {
        // The bytes are known to be there, so this takes them without waiting.
        const ssize_t got = ::recv(conn.socket().fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) n = static_cast<size_t>(got);
    }
    const std::string_view got(buf, n);
    const bool farewell = got.size() >= 12 && got.substr(0, 7) == "HTTP/1." && got.substr(8, 4) == " 408";
    // Bytes were read, so the read had no error to tell of.
    if (n > 0 && !farewell) {
        logging::logLine("Unsolicited response received on idle HTTP channel starting with " +
                         http::quoted(got) + "; err=<nil>");
    }
    conn.close();
}

}  // namespace client
