// A round trip waiting for a connection it is opening: whichever comes first, its own new connection
// or one of the same pool that another exchange gives back meanwhile, is the one it uses.
#pragma once

#include <atomic>
#include <coroutine>
#include <memory>
#include <string>

#include "client/upstream_conn.hpp"
#include "runtime/loop.hpp"

namespace client {

struct DialWaiter {
    explicit DialWaiter(runtime::Loop& home) : loop(home) {}

    // Any thread. The first to claim delivers; the loser keeps what it has (a new connection goes
    // idle instead).
    bool claim() { return !settled.exchange(true, std::memory_order_acq_rel); }

    // Any thread, once claimed: hands the connection (or the dial's failure) to the waiting round
    // trip on its own loop.
    static void deliver(const std::shared_ptr<DialWaiter>& waiter, ConnPtr conn, std::string error);

    // The round trip's wait for the delivery.
    struct Arrival {
        DialWaiter& waiter;
        bool await_ready() const noexcept { return waiter.delivered; }
        void await_suspend(std::coroutine_handle<> h) noexcept { waiter.resume = h; }
        void await_resume() const noexcept {}
    };
    Arrival arrival() noexcept { return Arrival{*this}; }

    runtime::Loop& loop;
    std::atomic<bool> settled{false};
    // The rest belongs to the waiter's loop.
    bool delivered = false;
    ConnPtr conn;
    std::string error;
    std::coroutine_handle<> resume;
};

}  // namespace client
