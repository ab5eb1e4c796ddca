// Running an operation on the loop that owns what it touches.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace client {

// Directly when that loop is the caller's own, which is the rule on the request path; carried over
// and back otherwise (a TLS connection to a proxy stays on the loop that opened it).
template <typename T>
asio::awaitable<T> onLoop(asio::any_io_executor loop, asio::awaitable<T> op) {
    // (Each co_await a statement of its own: g++ 12 miscompiles some compound expressions with them.)
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    if (loop == here) {
        T result = co_await std::move(op);
        co_return result;
    }
    T result = co_await asio::co_spawn(loop, std::move(op), asio::use_awaitable);
    co_return result;
}

}  // namespace client
