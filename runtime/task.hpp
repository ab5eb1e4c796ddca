// Task<T>: the coroutine type of everything that runs on a loop. A task starts only when awaited, and
// when it ends it hands the thread straight to the coroutine that awaited it (symmetric transfer), so
// a chain of awaits, however long, runs in constant stack. Frames come from the per-thread free lists.
// No exception crosses a task: one that escapes a coroutine ends the process, as failures here are
// values (std::error_code), never thrown.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "runtime/frame_memory.hpp"

namespace runtime {

template <class T = void>
class Task;

namespace detail {

// A transfer is a jump only where the compiler keeps the call in tail position: g++ does so when it
// optimises, but not without optimisation or under ThreadSanitizer, whose hooks around every function
// leave no call there. In such builds each transfer nests a call, and a loop of awaits that all
// complete at once (a large upload whose bytes are always there, say) would grow the stack until it
// overflows. There a transfer that finds the stack deep goes through the loop's ready list instead,
// which unwinds it. Optimised builds have no need of this and pay nothing for it.
#if defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
inline constexpr bool transfersNest = true;
#else
inline constexpr bool transfersNest = false;
#endif
// Where the thread's loop entered its current iteration (0 outside a loop), and how much deeper a
// chain of transfers may go from there.
inline thread_local std::uintptr_t stackBase = 0;
inline constexpr std::uintptr_t maxNesting = 256 * 1024;
// Resumes `h` in the next iteration of the calling thread's loop (defined with the loop).
void resumeLater(std::coroutine_handle<> h);

inline std::coroutine_handle<> transferTo(std::coroutine_handle<> next) {
    if constexpr (transfersNest) {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (stackBase != 0 && stackBase - here > maxNesting) {
            resumeLater(next);
            return std::noop_coroutine();
        }
    }
    return next;
}

// What every promise of ours shares: frame memory from the free lists, a lazy start, and no
// exceptions.
struct FramePromise {
    static void* operator new(std::size_t size) { return allocateFrame(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { freeFrame(frame, size); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { std::terminate(); }
};

struct TaskPromiseBase : FramePromise {
    std::coroutine_handle<> continuation;

    // The ending task resumes its awaiter by returning its handle: the compiler turns that into a
    // jump, where calling resume() here would nest one stack frame per finished task.
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
            std::coroutine_handle<> next = self.promise().continuation;
            return next ? transferTo(next) : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() { return std::move(*value); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
  public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) noexcept : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    // A task owns its frame until it ends: destroying an awaited task that has finished frees it, and
    // one never started is simply dropped.
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool valid() const noexcept { return static_cast<bool>(handle_); }

    struct Awaiter {
        Handle task;
        bool await_ready() noexcept { return false; }
        // Starting the task is a jump into it, for the same reason its end is.
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
            task.promise().continuation = awaiting;
            return detail::transferTo(task);
        }
        T await_resume() { return task.promise().take(); }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

    // For the spawner, which runs the task under a frame of its own.
    Handle release() noexcept { return std::exchange(handle_, nullptr); }

  private:
    Handle handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(Task<T>::Handle::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(Task<void>::Handle::from_promise(*this));
}

}  // namespace detail

}  // namespace runtime
