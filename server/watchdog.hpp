// The watchdog over the event loops. The service manager kills and restarts a service that stops
// saying it is alive; we say so only while every loop still turns, so a loop stuck in a system call
// or a handler that never yields brings the restart, not just a dead main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/loop.hpp"

namespace server {

// Which loops have turned since the last all-clear. Each loop marks only its own slot, from its own
// thread; one loop asks. Nothing here knows about timers, so any runtime can drive it by a deadline
// per loop.
class LoopMarks {
  public:
    explicit LoopMarks(std::size_t loops);
    void mark(std::size_t loop);
    // True when every loop has marked itself since the last true, and then the marks are cleared.
    bool takeAll();

  private:
    std::size_t count_;
    std::unique_ptr<std::atomic<bool>[]> marks_;
};

// Every loop marks itself once a quarter of the manager's period, and the first loop asks once every
// half period: a turning loop marks twice between two asks, so a loop running a little late still
// counts, and one message withheld leaves the manager half a period before it acts.
constexpr int marksPerPeriod = 4;
constexpr int marksPerAsk = 2;

// Starts a repeating sleep on each loop (loops[0] is the first) that marks its loop, and, on the first
// loop, calls `alive` every half `period` when every loop has marked itself since the last call. The
// sleeps last as long as their loops, or until end() on what is returned, after which each ends at
// its next tick (so that a test leaves nothing behind). Any thread; they start when their loops run.
class LoopWatch {
  public:
    LoopWatch() : ended_(std::make_shared<std::atomic<bool>>(false)) {}
    void end() { ended_->store(true, std::memory_order_relaxed); }
    bool ended() const { return ended_->load(std::memory_order_relaxed); }

  private:
    std::shared_ptr<std::atomic<bool>> ended_;
};
LoopWatch watchLoops(const std::vector<runtime::Loop*>& loops, std::chrono::microseconds period,
                     std::function<void()> alive);

}  // namespace server
