// One persistent connection to the upstream (or to a proxy): plain TCP, or TLS when it leads to an
// https proxy. It has one owner at a time, which its handle says: the pool while it is idle, the
// exchange that took it, or the response body that reads the answer off it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/socket_address.hpp"
#include "client/tls_channel.hpp"
#include "runtime/socket.hpp"
#include "runtime/spare_buffers.hpp"
#include "runtime/task.hpp"

namespace client {

struct UpstreamConn {
    UpstreamConn(runtime::Socket s, std::string poolKey, const SocketAddress& to)
        : plain(std::move(s)), key(std::move(poolKey)), peer(to), in(buffers::takeString()) {}
    UpstreamConn(std::unique_ptr<TlsChannel> channel, std::string poolKey, const SocketAddress& to)
        : tls(std::move(channel)), key(std::move(poolKey)), peer(to), in(buffers::takeString()) {}
    // The read buffer's memory goes to the spares of the thread that lets go of the connection.
    ~UpstreamConn() { buffers::giveString(in); }
    UpstreamConn(const UpstreamConn&) = delete;
    UpstreamConn& operator=(const UpstreamConn&) = delete;

    // The TCP layer, whichever stream runs over it. Every operation on it runs on its loop.
    runtime::Socket& socket() noexcept { return tls ? tls->socket() : plain; }
    runtime::Loop& loop() noexcept { return socket().loop(); }
    bool isOpen() noexcept { return socket().isOpen(); }

    // What there is, at least one byte; 0 bytes without an error at the end of the stream.
    runtime::Task<runtime::IoResult> readSome(std::span<char> into);
    // The same, appended to `in`: received into a block of the loop's, so that `in` is never grown
    // (and zero-filled) ahead of bytes that may not come.
    runtime::Task<runtime::IoResult> receiveMore();
    // As readSome and receiveMore, with only what is there at once: operation_would_block when nothing
    // is yet. Always so over TLS, whose records are not looked into for this.
    runtime::IoResult readReady(std::span<char> into);
    runtime::IoResult receiveReady();
    // All of `bytes`; on an error, how many went out before it.
    runtime::Task<runtime::IoResult> writeAll(std::string_view bytes);
    void close() noexcept;

    // "127.0.0.1:5000->127.0.0.1:80", for a description of a failure: the local side is asked of the
    // system only then (it still knows it after a reset), the far side is the address dialled.
    std::string endpoints();

    runtime::Socket plain;
    std::unique_ptr<TlsChannel> tls;
    const std::string key;
    const SocketAddress peer;
    std::string in;       // bytes read past the last response, kept for the next one (normally none)
    bool reused = false;  // has carried an exchange before; a connection opened for one exchange and
                          // parked because another freed up first has not

    // Pool bookkeeping, guarded by the pool's mutex.
    unsigned idlePeriods = 0;   // how many times it has gone idle
    std::uint64_t idleTag = 0;  // names its present idle period to its watch; 0 while not idle
    std::chrono::steady_clock::time_point idleSince;
};

using ConnPtr = std::unique_ptr<UpstreamConn>;

}  // namespace client
