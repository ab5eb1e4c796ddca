// Awaiting across the two loops of one thread: each side's coroutine resumes on the thread it awaited
// on, with its own loop's context, once the other side's work is done, however that work waits.
#include "asio_bridge/await.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <thread>

#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace {

using namespace std::chrono_literals;
using asio_bridge::Host;
using Clock = std::chrono::steady_clock;

// An Asio coroutine that waits on Asio's timer, then on a runtime task that sleeps on the loop's.
asio::awaitable<int> asioSide(Host& host, std::thread::id& taskThread, bool& taskHadLoop) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const int fromTask = co_await asio_bridge::awaitTask(
        [](Host& h, std::thread::id& thread, bool& hadLoop) -> runtime::Task<int> {
            co_await runtime::sleepFor(h.loop(), 20ms);
            thread = std::this_thread::get_id();
            hadLoop = runtime::Loop::current() == &h.loop();
            co_return 40;
        }(host, taskThread, taskHadLoop));
    co_return fromTask + 2;
}

TEST(AsioBridge, EachSideAwaitsTheOtherOnTheSameThread) {
    std::error_code ec;
    auto host = Host::create(ec);
    ASSERT_TRUE(host) << ec.message();
    int result = 0;
    std::thread::id taskThread, resumedThread;
    bool taskHadLoop = false, resumedWithLoop = false, hostKnown = false;
    const auto start = Clock::now();
    runtime::spawn(host->loop(),
                   [](Host& h, int& out, std::thread::id& inner, bool& innerLoop, std::thread::id& resumed,
                      bool& resumedLoop, bool& known) -> runtime::Task<void> {
                       known = Host::current() == &h;
                       out = co_await asio_bridge::awaitAsio(asioSide(h, inner, innerLoop));
                       resumed = std::this_thread::get_id();
                       resumedLoop = runtime::Loop::current() == &h.loop();
                       // After a detour through Asio's queue, still the same thread and loop.
                       co_await asio_bridge::yieldToAsio();
                       resumedLoop = resumedLoop && runtime::Loop::current() == &h.loop();
                       h.stop();
                   }(*host, result, taskThread, taskHadLoop, resumedThread, resumedWithLoop, hostKnown));
    asio::steady_timer limit(host->io(), 10s);
    limit.async_wait([&host](const std::error_code& e) {
        if (!e) host->stop();
    });
    host->run();

    EXPECT_EQ(result, 42);
    EXPECT_GE(Clock::now() - start, 40ms) << "both waits, one on each loop";
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(hostKnown);
    EXPECT_EQ(taskThread, std::this_thread::get_id());
    EXPECT_TRUE(taskHadLoop);
    EXPECT_EQ(resumedThread, std::this_thread::get_id());
    EXPECT_TRUE(resumedWithLoop);
    EXPECT_EQ(Host::current(), nullptr);
}

}  // namespace
