// Event: a flag one task waits on, set by another task of the same loop, with an optional limit on
// the wait. It stays set until reset(), so a task that comes to wait after the fact does not wait.
// This is how tasks of one exchange tell each other that a step is done ("the request went out",
// "100 Continue came") and how a dial's lanes tell the dial that one of them won.
//
// Loop thread only. One waiter at a time; the Event must outlive its wait.
#pragma once

#include <coroutine>
#include <utility>

#include "runtime/loop.hpp"
#include "runtime/timer_wheel.hpp"

namespace runtime {

class Event {
  public:
    explicit Event(Loop& loop) noexcept : loop_(loop) {
        timer_.owner = this;
        timer_.onExpiry = &onExpiry;
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool isSet() const noexcept { return set_; }
    // Sets the flag and resumes the waiter, if any, in a coming iteration.
    void set() noexcept {
        set_ = true;
        if (!waiter_) return;
        timer_.cancel();
        loop_.schedule(std::exchange(waiter_, nullptr));
    }
    void reset() noexcept { set_ = false; }

    class Wait {
      public:
        Wait(Event& event, Loop::Clock::duration limit, bool bounded) noexcept
            : event_(event), limit_(limit), bounded_(bounded) {}
        bool await_ready() const noexcept { return event_.set_; }
        void await_suspend(std::coroutine_handle<> h) noexcept {
            event_.waiter_ = h;
            if (bounded_) event_.loop_.startTimer(event_.timer_, limit_);
        }
        // True when the event is set, false when the limit passed first.
        bool await_resume() const noexcept { return event_.set_; }

      private:
        Event& event_;
        Loop::Clock::duration limit_;
        bool bounded_;
    };
    // Until the event is set.
    Wait wait() noexcept { return Wait(*this, {}, false); }
    // Until the event is set or `limit` passes.
    Wait waitFor(Loop::Clock::duration limit) noexcept { return Wait(*this, limit, true); }

  private:
    struct Timer : TimerNode {
        Event* owner = nullptr;
    };
    static void onExpiry(TimerNode& node) {
        Event& self = *static_cast<Timer&>(node).owner;
        if (self.waiter_) self.loop_.schedule(std::exchange(self.waiter_, nullptr));
    }

    Loop& loop_;
    bool set_ = false;
    std::coroutine_handle<> waiter_;
    Timer timer_;
};

}  // namespace runtime
