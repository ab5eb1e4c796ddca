#include "server/watchdog.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace server {

LoopMarks::LoopMarks(std::size_t loops) : count_(loops), marks_(new std::atomic<bool>[loops]) {
    for (std::size_t i = 0; i < count_; ++i) marks_[i].store(false, std::memory_order_relaxed);
}

void LoopMarks::mark(std::size_t loop) {
    marks_[loop].store(true, std::memory_order_relaxed);
}

bool LoopMarks::takeAll() {
    for (std::size_t i = 0; i < count_; ++i) {
        if (!marks_[i].load(std::memory_order_relaxed)) return false;
    }
    // A loop that marks itself between the reading above and this clearing loses that mark; it marks
    // itself again a quarter period later, well before the next ask.
    for (std::size_t i = 0; i < count_; ++i) marks_[i].store(false, std::memory_order_relaxed);
    return true;
}

namespace {

// One loop's sleep. Only the first loop is given `alive`; it asks on every second tick.
runtime::Task<void> tick(runtime::Loop& on, LoopWatch watch, std::shared_ptr<LoopMarks> marks,
                         std::size_t loop, std::chrono::microseconds every, std::function<void()> alive) {
    for (std::uint64_t n = 1;; ++n) {
        co_await runtime::sleepFor(on, every);
        if (watch.ended()) co_return;
        marks->mark(loop);
        if (alive && n % marksPerAsk == 0 && marks->takeAll()) alive();
    }
}

}  // namespace

LoopWatch watchLoops(const std::vector<runtime::Loop*>& loops, std::chrono::microseconds period,
                     std::function<void()> alive) {
    LoopWatch watch;
    if (loops.empty()) return watch;
    const auto every = std::max(period / marksPerPeriod, std::chrono::microseconds{1});
    auto marks = std::make_shared<LoopMarks>(loops.size());
    for (std::size_t i = 0; i < loops.size(); ++i) {
        runtime::spawn(*loops[i],
                       tick(*loops[i], watch, marks, i, every, i == 0 ? std::move(alive) : nullptr));
    }
    return watch;
}

}  // namespace server
