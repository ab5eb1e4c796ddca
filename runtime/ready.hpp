// An answer that is usually known at once: the value itself when it is, otherwise the task that finds
// it. Awaiting the value costs no coroutine frame, so an operation whose common case needs no waiting
// (a write that fits the buffer) is a plain call there, and a task only where it must wait.
#pragma once

#include <optional>
#include <utility>

#include "runtime/task.hpp"

namespace runtime {

template <class T>
class [[nodiscard]] Ready {
  public:
    Ready(T value) : value_(std::move(value)) {}  // NOLINT: a value converts, as a return statement does
    Ready(Task<T> task) : task_(std::move(task)) {}

    // The awaiter takes the value or the task over, so nothing of it depends on this object living on.
    struct Awaiter {
        std::optional<T> value;
        Task<T> task;
        std::optional<typename Task<T>::Awaiter> waiting;

        bool await_ready() const noexcept { return value.has_value(); }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
            waiting.emplace(std::move(task).operator co_await());
            return waiting->await_suspend(awaiting);
        }
        T await_resume() { return waiting ? waiting->await_resume() : std::move(*value); }
    };
    Awaiter operator co_await() && noexcept {
        return Awaiter{std::move(value_), std::move(task_), std::nullopt};
    }

  private:
    std::optional<T> value_;
    Task<T> task_;
};

}  // namespace runtime
