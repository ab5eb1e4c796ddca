// Temporary, while the upstream client still runs on Asio: it goes with the last user of Asio.
//
// Awaiting across the two kinds of coroutine on a Host's thread: a runtime task awaits an Asio
// coroutine (awaitAsio), and an Asio coroutine awaits a runtime task (awaitTask). Either completes
// on the thread it was awaited on. No exception is expected from either side: one that reaches here
// is a bug, and ends the process.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "asio_bridge/host.hpp"
#include "runtime/task.hpp"

namespace asio_bridge {

namespace detail {

// The Asio coroutine runs on the thread's io_context; its completion makes the awaiting task ready
// and runs the loop's ready work at once, so the task never waits for an unrelated event.
template <class T>
struct AsioAwaiter {
    asio::awaitable<T> op;
    std::optional<T> result{};

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        Host& host = *Host::current();
        asio::co_spawn(host.io(), std::move(op), [this, waiting, &host](std::exception_ptr e, T value) {
            if (e) std::terminate();
            result.emplace(std::move(value));
            host.loop().schedule(waiting);
            host.loop().runReady();
        });
    }
    T await_resume() { return std::move(*result); }
};

template <>
struct AsioAwaiter<void> {
    asio::awaitable<void> op;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        Host& host = *Host::current();
        asio::co_spawn(host.io(), std::move(op), [waiting, &host](std::exception_ptr e) {
            if (e) std::terminate();
            host.loop().schedule(waiting);
            host.loop().runReady();
        });
    }
    void await_resume() const noexcept {}
};

// Runs the task on the loop, then hands its value to the Asio coroutine through Asio's own queue, so
// that the coroutine resumes from Asio's loop, not from inside a round of the runtime's.
template <class T, class Handler>
runtime::Task<void> deliver(runtime::Task<T> task, Handler handler) {
    T value = co_await std::move(task);
    const auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
    });
}

struct YieldToAsio {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        Host& host = *Host::current();
        asio::post(host.io(), [waiting, &host] {
            host.loop().schedule(waiting);
            host.loop().runReady();
        });
    }
    void await_resume() const noexcept {}
};

}  // namespace detail

// In a runtime task on a Host's thread: co_await yieldToAsio() lets the Asio work already queued on
// the thread run before the task goes on, as an Asio coroutine's next step would queue behind it.
inline detail::YieldToAsio yieldToAsio() {
    return {};
}

// In a runtime task on a Host's thread: co_await awaitAsio(op).
template <class T>
detail::AsioAwaiter<T> awaitAsio(asio::awaitable<T> op) {
    return detail::AsioAwaiter<T>{std::move(op)};
}

// In an Asio coroutine on a Host's thread: the task runs on that thread's runtime loop.
template <class T>
asio::awaitable<T> awaitTask(runtime::Task<T> task) {
    runtime::Loop& loop = Host::current()->loop();
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
        [&loop](auto handler, runtime::Task<T> work) {
            startHere(loop, detail::deliver(std::move(work), std::move(handler)));
        },
        asio::use_awaitable, std::move(task));
}

}  // namespace asio_bridge
