// The loop's timers in use: sleeping tasks wake in deadline order and never early, and deadlines cancel
// the operation they bound, or nothing once they are cancelled themselves.
#include "runtime/sleep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "loop_harness.hpp"
#include "runtime/spawn.hpp"

namespace {

using runtime::Loop;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::runUntilDone;
using std::chrono::milliseconds;

Task<void> sleepAndRecord(Loop& loop, milliseconds delay, std::vector<milliseconds>& woken,
                          std::vector<bool>& early, int& remaining) {
    const auto start = Loop::Clock::now();
    co_await runtime::sleepFor(loop, delay);
    early.push_back(Loop::Clock::now() - start < delay);
    woken.push_back(delay);
    if (--remaining == 0) loop.stop();
}

TEST(Sleep, ManyTimersInMixedOrderWakeInDeadlineOrder) {
    auto loop = makeLoop();
    // Distinct delays two ticks apart, on both sides of the first 64-tick span, armed shuffled.
    std::vector<milliseconds> delays;
    for (int i = 0; i < 60; ++i) delays.push_back(milliseconds(1 + 2 * i));
    std::shuffle(delays.begin(), delays.end(), std::mt19937(7));
    std::vector<milliseconds> woken;
    std::vector<bool> early;
    int remaining = static_cast<int>(delays.size());
    runtime_test::Watchdog watchdog(*loop, runtime_test::testLimit);
    // All armed in one go by one posted function, so that every delay counts from (nearly) one moment.
    loop->post([&] {
        for (const milliseconds d : delays)
            runtime::spawn(*loop, sleepAndRecord(*loop, d, woken, early, remaining));
    });
    loop->run();
    ASSERT_FALSE(watchdog.expired());
    ASSERT_EQ(woken.size(), delays.size());
    EXPECT_TRUE(std::is_sorted(woken.begin(), woken.end()));
    EXPECT_EQ(std::count(early.begin(), early.end(), true), 0) << "a timer expired before its time";
}

TEST(Deadline, ThatFiresCancelsTheReceiveAndLeavesTheSocketUsable) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        char buffer[16];
        {
            runtime::Deadline limit(l, milliseconds(20), server, runtime::Side::Read);
            auto [n, ec] = co_await server.receive(buffer);
            EXPECT_EQ(ec, std::errc::operation_canceled);
            EXPECT_EQ(n, 0u);
            EXPECT_TRUE(limit.fired());
        }
        const std::string word = "after";
        const iovec part{const_cast<char*>(word.data()), word.size()};
        auto [sent, sendError] = co_await client.send({&part, 1});
        EXPECT_FALSE(sendError);
        std::string got;
        EXPECT_FALSE(co_await runtime_test::receiveAll(server, got, word.size()));
        EXPECT_EQ(got, word);
    }(*loop)));
}

Task<void> sendLater(Loop& loop, runtime::Socket& to, milliseconds delay, const std::string& bytes) {
    co_await runtime::sleepFor(loop, delay);
    const iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    auto [sent, ec] = co_await to.send({&part, 1});
    EXPECT_FALSE(ec) << ec.message();
}

TEST(Deadline, CancelledBeforeItFiresCancelsNothing) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        const std::string word = "late";
        // The bytes come well after the deadline would have fired; the wheel fires in deadline order,
        // so on any machine the deadline's time passes before they are sent.
        runtime::spawn(l, sendLater(l, client, milliseconds(150), word));
        runtime::Deadline limit(l, milliseconds(30), server, runtime::Side::Read);
        limit.cancel();
        std::string got;
        EXPECT_FALSE(co_await runtime_test::receiveAll(server, got, word.size()));
        EXPECT_EQ(got, word);
        EXPECT_FALSE(limit.fired());
        // Destroyed with the scope as well: the next receive, past its time, is not touched either.
        { runtime::Deadline scoped(l, milliseconds(10), server, runtime::Side::Read); }
        runtime::spawn(l, sendLater(l, client, milliseconds(60), word));
        got.clear();
        EXPECT_FALSE(co_await runtime_test::receiveAll(server, got, word.size()));
        EXPECT_EQ(got, word);
    }(*loop)));
}

}  // namespace
