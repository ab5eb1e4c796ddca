#include "server/watchdog.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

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

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// One loop's timer. Only the first loop is given `alive`; it asks on every second tick.
asio::awaitable<void> tick(std::shared_ptr<LoopMarks> marks, std::size_t loop,
                           std::chrono::microseconds every, std::function<void()> alive) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::uint64_t n = 1;; ++n) {
        timer.expires_after(every);
        auto [ec] = co_await timer.async_wait(nothrow);
        if (ec) co_return;
        marks->mark(loop);
        if (alive && n % marksPerAsk == 0 && marks->takeAll()) alive();
    }
}

}  // namespace

void watchLoops(const std::vector<asio::io_context*>& loops, std::chrono::microseconds period,
                std::function<void()> alive) {
    if (loops.empty()) return;
    const auto every = std::max(period / marksPerPeriod, std::chrono::microseconds{1});
    auto marks = std::make_shared<LoopMarks>(loops.size());
    for (std::size_t i = 0; i < loops.size(); ++i) {
        asio::co_spawn(*loops[i], tick(marks, i, every, i == 0 ? std::move(alive) : nullptr), asio::detached);
    }
}

}  // namespace server
