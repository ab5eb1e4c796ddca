// Starting a task that nobody awaits: a connection's task, started by the accepting loop, frees its own
// frames when it ends.
#pragma once

#include <coroutine>

#include "runtime/loop.hpp"
#include "runtime/task.hpp"

namespace runtime {

// A coroutine that nobody awaits and that frees its own frame at its end, not suspending there. One
// returns it in place of a Task to live on its own; start() sets it going.
struct Detached {
    struct promise_type : detail::FramePromise {
        Detached get_return_object() noexcept {
            return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
    };
    std::coroutine_handle<promise_type> handle;
};

// Any thread. The coroutine starts on `loop` in a coming iteration (through post() when called from
// another thread, or before the loop runs).
inline void start(Loop& loop, Detached coroutine) {
    const std::coroutine_handle<> begin = coroutine.handle;
    if (Loop::current() == &loop) {
        loop.schedule(begin);
    } else {
        loop.post([begin] { begin.resume(); });
    }
}

namespace detail {

inline Detached runDetached(Task<void> task) {
    co_await std::move(task);
}

}  // namespace detail

// Any thread. The task starts on `loop` in a coming iteration, as start() would, in a frame that
// awaits it, and its frames are freed when it ends.
inline void spawn(Loop& loop, Task<void> task) {
    start(loop, detail::runDetached(std::move(task)));
}

}  // namespace runtime
