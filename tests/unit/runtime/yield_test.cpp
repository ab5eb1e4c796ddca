// A yield: the task goes on only after what became ready meanwhile (tasks, socket events) had its turn.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "loop_harness.hpp"
#include "runtime/event.hpp"
#include "runtime/spawn.hpp"

namespace {

using runtime::Loop;
using runtime::Socket;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::runUntilDone;

Task<void> appendWhenSet(runtime::Event& event, std::string& log) {
    co_await event.wait();
    log += "woken ";
}

Task<void> appendAtStart(std::string& log) {
    log += "spawned ";
    co_return;
}

Task<void> takeTurns(Loop& loop, std::string& log, char name) {
    for (int i = 0; i < 3; ++i) {
        log += name;
        co_await loop.yield();
    }
}

TEST(Yield, TasksMadeReadyMeanwhileRunFirstAndYieldingTasksTakeTurns) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        std::string log;
        runtime::Event event(l);
        runtime::spawn(l, appendWhenSet(event, log));
        co_await l.yield();  // the waiter is waiting
        runtime::spawn(l, appendAtStart(log));
        event.set();
        EXPECT_EQ(log, "");
        co_await l.yield();
        EXPECT_EQ(log, "spawned woken ");

        log.clear();
        runtime::spawn(l, takeTurns(l, log, 'a'));
        runtime::spawn(l, takeTurns(l, log, 'b'));
        for (int i = 0; i < 4; ++i) co_await l.yield();
        EXPECT_EQ(log, "ababab");
    }(*loop)));
}

void countFire(void* context, std::uint64_t, bool) {
    ++*static_cast<int*>(context);
}

// The bytes are in the socket's queue before the yield (loopback delivers within the send), so the
// iteration the yield lets through sees the socket ready, and its watch hears of it, before the task
// goes on.
TEST(Yield, ASocketEventThatArrivedIsDispatchedBeforeTheTaskGoesOn) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        int fires = 0;
        server.watch(&countFire, &fires, 1, std::chrono::seconds(10));
        EXPECT_EQ(::send(client.fd(), "x", 1, MSG_NOSIGNAL), 1);
        EXPECT_EQ(fires, 0);
        co_await l.yield();
        EXPECT_EQ(fires, 1);
        server.unwatch();
    }(*loop)));
}

}  // namespace
