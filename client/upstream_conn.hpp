// One persistent connection to the upstream (or to a proxy), shared between the pool and the exchange
// that uses it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <string>

namespace client {

struct UpstreamConn {
    UpstreamConn(asio::ip::tcp::socket s, std::string poolKey)
        : socket(std::move(s)), key(std::move(poolKey)) {}

    // Every operation on the socket runs on the socket's own strand (its executor), whichever thread
    // the exchange that uses it runs on.
    asio::ip::tcp::socket socket;
    const std::string key;
    std::string in;       // bytes read past the last response, kept for the next one (normally none)
    bool reused = false;  // has carried an exchange before

    // Pool bookkeeping, guarded by the pool's mutex.
    bool idle = false;
    unsigned generation = 0;  // counts the times the connection went idle, so a watcher can tell
                              // its own idle period from a later one
    std::chrono::steady_clock::time_point idleSince;
    std::list<std::shared_ptr<UpstreamConn>>::iterator lruPosition;
};

using ConnPtr = std::shared_ptr<UpstreamConn>;

}  // namespace client
