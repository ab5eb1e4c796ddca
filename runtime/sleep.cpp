/*
 * Construction arms the timer; expiry goes through Socket::cancel, which schedules the waiting
 * task.
 */
#include "runtime/sleep.hpp"

namespace runtime {

Deadline::Deadline(Loop& loop, Loop::Clock::duration limit, Socket& socket, Side side)
    : socket_(&socket), side_(side) {
    timer_.owner = this;
    timer_.onExpiry = &onExpiry;
    loop.startTimer(timer_, limit);
}

void Deadline::onExpiry(TimerNode& node) {
    Deadline& self = *static_cast<Timer&>(node).owner;
    self.fired_ = true;
    // Does nothing when that side is idle, though fired() still turns true.
    self.socket_->cancel(self.side_);
}

}  // namespace runtime
