// Waiting on the loop's timers: a pause of the awaiting task, and a deadline that bounds one pending
// socket operation by cancelling it when it expires.
#pragma once

#include <coroutine>

#include "runtime/loop.hpp"
#include "runtime/socket.hpp"
#include "runtime/timer_wheel.hpp"

namespace runtime {

class SleepOp {
  public:
    SleepOp(Loop& loop, Loop::Clock::duration delay) noexcept : loop_(loop), delay_(delay) {
        timer_.owner = this;
    }
    // The awaiter lives in the awaiting frame and is never copied once the timer points at it.
    SleepOp(const SleepOp&) = delete;
    SleepOp& operator=(const SleepOp&) = delete;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        waiter_ = h;
        timer_.onExpiry = &onExpiry;
        loop_.startTimer(timer_, delay_);
    }
    void await_resume() const noexcept {}

  private:
    struct Timer : TimerNode {
        SleepOp* owner = nullptr;
    };
    static void onExpiry(TimerNode& node) {
        SleepOp& self = *static_cast<Timer&>(node).owner;
        self.loop_.schedule(self.waiter_);
    }

    Loop& loop_;
    Loop::Clock::duration delay_;
    std::coroutine_handle<> waiter_;
    Timer timer_;
};

// Loop thread only. The awaiting task resumes no earlier than `delay` from now.
inline SleepOp sleepFor(Loop& loop, Loop::Clock::duration delay) noexcept {
    return SleepOp(loop, delay);
}

// Bounds whatever operation is pending on one side of a socket when it expires: that operation then
// ends with operation_canceled, and fired() tells a timeout from another cancel. Destroying or
// cancelling the deadline first costs O(1). While it is armed the socket stays where it is (neither
// moved nor destroyed), as it does anyway around the one await a deadline is meant to bound.
class Deadline {
  public:
    Deadline(Loop& loop, Loop::Clock::duration limit, Socket& socket, Side side);
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void cancel() noexcept { timer_.cancel(); }
    bool fired() const noexcept { return fired_; }

  private:
    struct Timer : TimerNode {
        Deadline* owner = nullptr;
    };
    static void onExpiry(TimerNode& node);

    Socket* socket_;
    Side side_;
    bool fired_ = false;
    Timer timer_;
};

}  // namespace runtime
