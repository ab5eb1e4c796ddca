// A loop driven from outside: another event loop polls its descriptor and runs what is ready. Nothing
// that becomes due (a timer, a function posted from another thread, a socket's bytes) may be left
// waiting once that descriptor has gone quiet.
#include <poll.h>

#include <gtest/gtest.h>

#include <thread>

#include "loop_harness.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Loop;
using runtime::Task;

// What a host does: wait until the descriptor is readable, then run what is ready; `done` is checked
// after every round, and the host gives up at the test limit.
template <class Done>
bool hostUntil(Loop& loop, Done done) {
    const auto limit = Loop::Clock::now() + runtime_test::testLimit;
    loop.runReady();
    while (!done()) {
        if (Loop::Clock::now() > limit) return false;
        pollfd pfd{loop.pollDescriptor(), POLLIN, 0};
        ::poll(&pfd, 1, 100);
        if (pfd.revents & POLLIN) loop.runReady();
    }
    return true;
}

Task<void> sleepThenSet(Loop& loop, Loop*& seenLoop, bool& woke) {
    // Two sleeps in a row: the second is armed from inside a round, after the timer of the first fired.
    co_await runtime::sleepFor(loop, 20ms);
    co_await runtime::sleepFor(loop, 20ms);
    seenLoop = Loop::current();
    woke = true;
}

TEST(HostedLoop, TimersPostsAndSocketsWakeTheDescriptor) {
    auto loop = runtime_test::makeLoop();
    bool woke = false;
    Loop* seenLoop = nullptr;
    const auto start = Loop::Clock::now();
    runtime::spawn(*loop, sleepThenSet(*loop, seenLoop, woke));
    ASSERT_TRUE(hostUntil(*loop, [&] { return woke; }));
    EXPECT_GE(Loop::Clock::now() - start, 40ms);
    EXPECT_EQ(seenLoop, loop.get()) << "tasks run with the loop as the current one";
    EXPECT_EQ(Loop::current(), nullptr) << "outside a round no loop is current";

    bool posted = false;
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        loop->post([&] { posted = true; });
    });
    EXPECT_TRUE(hostUntil(*loop, [&] { return posted; }));
    poster.join();

    // Bytes arriving on a socket resume the task that waits for them.
    std::string received;
    bool ended = false;
    runtime::spawn(*loop, [](Loop& l, std::string& into, bool& done) -> Task<void> {
        runtime_test::Connection pair = co_await runtime_test::connectPair(l);
        std::thread sender([fd = pair.client.fd()] {
            std::this_thread::sleep_for(20ms);
            [[maybe_unused]] const auto sent = ::send(fd, "ping", 4, MSG_NOSIGNAL);
        });
        co_await runtime_test::receiveAll(pair.server, into, 4);
        sender.join();
        done = true;
    }(*loop, received, ended));
    EXPECT_TRUE(hostUntil(*loop, [&] { return ended; }));
    EXPECT_EQ(received, "ping");
}

// A task made ready from outside any round (as a completion from the host's own loop makes it) runs
// in the next runReady; a runReady called from within a round (a completion that comes at once)
// returns at once, and the round goes on with what became ready.
TEST(HostedLoop, ScheduledFromOutsideOrWithinARoundRuns) {
    auto loop = runtime_test::makeLoop();
    struct Park {
        std::coroutine_handle<>& slot;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) noexcept { slot = h; }
        void await_resume() const noexcept {}
    };
    // Makes its task ready and asks for the ready work to run, while the task is still suspending.
    struct ReadyAtOnce {
        Loop& loop;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            loop.schedule(h);
            loop.runReady();
        }
        void await_resume() const noexcept {}
    };
    std::coroutine_handle<> parked;
    int steps = 0;
    runtime::spawn(*loop, [](Loop& l, std::coroutine_handle<>& slot, int& n) -> Task<void> {
        co_await Park{slot};
        ++n;
        co_await ReadyAtOnce{l};
        ++n;
    }(*loop, parked, steps));
    loop->runReady();
    ASSERT_TRUE(parked);
    EXPECT_EQ(steps, 0);
    loop->schedule(std::exchange(parked, nullptr));
    loop->runReady();
    EXPECT_EQ(steps, 2);
}

}  // namespace
