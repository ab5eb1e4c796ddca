// Starting a task that nobody awaits: a connection's task, started by the accepting loop, frees its own
// frames when it ends.
#pragma once

#include <coroutine>

#include "runtime/loop.hpp"
#include "runtime/task.hpp"

namespace runtime {

namespace detail {

// The frame that owns a detached task: it awaits the task and, not suspending at its end, is destroyed
// by the end itself.
struct Detached {
    struct promise_type : FramePromise {
        Detached get_return_object() noexcept {
            return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
    };
    std::coroutine_handle<promise_type> handle;
};

inline Detached runDetached(Task<void> task) {
    co_await std::move(task);
}

}  // namespace detail

// Any thread. The task starts on `loop` in a coming iteration (through post() when called from another
// thread, or before the loop runs), and its frames are freed when it ends.
inline void spawn(Loop& loop, Task<void> task) {
    const std::coroutine_handle<> start = detail::runDetached(std::move(task)).handle;
    if (Loop::current() == &loop) {
        loop.schedule(start);
    } else {
        loop.post([start] { start.resume(); });
    }
}

}  // namespace runtime
