// One persistent connection to the upstream (or to a proxy), shared between the pool and the exchange
// that uses it. Plain TCP, or TLS when the connection leads to an https proxy.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "runtime/spare_buffers.hpp"

namespace client {

struct UpstreamConn {
    using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

    // `peer`: the address the socket was connected to, when known, so that the system is not asked.
    UpstreamConn(asio::ip::tcp::socket s, std::string poolKey, const asio::ip::tcp::endpoint* peer = nullptr)
        : plain(std::move(s)), key(std::move(poolKey)), in(buffers::takeString()) {
        noteEndpoints(peer);
    }
    // The same connection carried over to another loop: nothing about it is asked of the system again.
    UpstreamConn(asio::ip::tcp::socket s, const UpstreamConn& from)
        : endpoints(from.endpoints),
          plain(std::move(s)),
          key(from.key),
          v6(from.v6),
          reused(from.reused),
          generation(from.generation) {}
    UpstreamConn(std::unique_ptr<TlsStream> stream, std::string poolKey,
                 const asio::ip::tcp::endpoint* peer = nullptr)
        : tls(std::move(stream)), key(std::move(poolKey)), in(buffers::takeString()) {
        noteEndpoints(peer);
    }
    // The read buffer's memory goes to the spares of whichever thread lets go of the connection last.
    ~UpstreamConn() { buffers::giveString(in); }
    UpstreamConn(const UpstreamConn&) = delete;
    UpstreamConn& operator=(const UpstreamConn&) = delete;

    // The TCP layer, whichever stream runs over it. Every operation on it runs on its executor, the
    // loop it belongs to.
    asio::ip::tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
    asio::any_io_executor executor() { return socket().get_executor(); }

    asio::awaitable<std::pair<std::error_code, size_t>> readSome(char* dst, size_t cap);
    // The error, and how many of the bytes went out before it.
    asio::awaitable<std::pair<std::error_code, size_t>> writeAll(std::string_view bytes);
    void close();
    bool isOpen() { return socket().is_open(); }
    void noteEndpoints(const asio::ip::tcp::endpoint* peer);

    // "127.0.0.1:5000->127.0.0.1:80", kept from the start: once the peer is gone the socket can no
    // longer tell, and that is just when a description needs it.
    std::string endpoints;

    std::optional<asio::ip::tcp::socket> plain;
    std::unique_ptr<TlsStream> tls;
    const std::string key;
    std::string in;  // bytes read past the last response, kept for the next one (normally none)
    bool v6 = false;
    bool reused = false;  // has carried an exchange before; a connection opened for one exchange and
                          // parked because another freed up first has not

    // Pool bookkeeping, guarded by the pool's mutex.
    bool idle = false;
    unsigned generation = 0;  // counts the times the connection went idle, so a watcher can tell
                              // its own idle period from a later one
    std::chrono::steady_clock::time_point idleSince;
    std::list<std::shared_ptr<UpstreamConn>>::iterator lruPosition;

    // The idle watch's limit, and the idle period it counts; used on the connection's loop only.
    std::optional<asio::steady_timer> idleTimer;
    unsigned timedGeneration = 0;
};

using ConnPtr = std::shared_ptr<UpstreamConn>;

// A plain connection taken from the pool by an exchange on another loop than its own is carried over
// to that loop, so that the exchange never leaves its thread: a duplicate of its descriptor is
// registered there, and the old one is released and closed on the old loop, which ends its idle
// watch. (Closing it outright would leave the duplicate registered with the old loop's epoll, since
// the kernel drops a registration only when the last descriptor of a socket closes.) A TLS
// connection stays where it is and its exchange works on it from there. Null when the descriptor
// could not be duplicated; the old connection is then closed.
ConnPtr moveToLoop(const ConnPtr& conn, const asio::any_io_executor& loop);

}  // namespace client
