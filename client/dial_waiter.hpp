// A round trip waiting for a connection it is opening: whichever comes first, its own new connection
// or one of the same pool that another exchange gives back meanwhile, is the one it uses.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <string>

#include "client/upstream_conn.hpp"

namespace client {

struct DialWaiter {
    explicit DialWaiter(const asio::any_io_executor& ex) : channel(ex, 1) {}

    // The first to claim delivers; the loser keeps what it has (a new connection goes idle instead).
    bool claim() { return !settled.exchange(true); }

    std::atomic<bool> settled{false};
    // Thread-safe, with room for the one delivery, so the deliverer never waits.
    asio::experimental::concurrent_channel<void(std::error_code, ConnPtr, std::string)> channel;
};

}  // namespace client
