// The loop's flush: what a turn leaves to be done at once is done before the loop sleeps, and when it
// stops, so that nothing a turn produced (a log line) waits for the next event to go out.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loop_harness.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Loop;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::runUntilDone;

// Left by a turn's work; the flush takes it, and says so on `signalFd` when there is one.
struct Held {
    bool pending = false;
    int signalFd = -1;
    static void flush(void* context) noexcept {
        auto& held = *static_cast<Held*>(context);
        if (!held.pending) return;
        held.pending = false;
        if (held.signalFd >= 0) {
            EXPECT_EQ(::send(held.signalFd, "!", 1, MSG_NOSIGNAL), 1);
        }
    }
};

// The task waits for what only the flush sends: a loop that slept first would wait until the limit.
TEST(Flush, RunsBeforeTheLoopWaits) {
    auto loop = makeLoop();
    Held held;
    loop->setFlush(&Held::flush, &held);
    ASSERT_TRUE(runUntilDone(
        *loop,
        [](Loop& l, Held& h) -> Task<void> {
            runtime_test::Connection pair = co_await runtime_test::connectPair(l);
            h.signalFd = pair.client.fd();
            for (int i = 0; i < 3; ++i) {
                h.pending = true;
                runtime::Received got = co_await pair.server.receive();
                EXPECT_FALSE(got.ec) << got.ec.message();
                EXPECT_EQ(got.buffer.view(), "!");
                got.buffer.release();
            }
            h.signalFd = -1;
        }(*loop, held),
        5s));
}

// Work done after the last wait (here a posted function that stops the loop) is flushed on the way out.
TEST(Flush, RunsWhenTheLoopStops) {
    auto loop = makeLoop();
    Held held;
    loop->setFlush(&Held::flush, &held);
    loop->post([&] {
        held.pending = true;
        loop->stop();
    });
    loop->run();
    EXPECT_FALSE(held.pending);
}

}  // namespace
