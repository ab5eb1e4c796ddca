// The ways into a loop from other threads: post() and stop().
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "loop_harness.hpp"

namespace {

using runtime::Loop;
using runtime_test::makeLoop;

TEST(Post, FunctionsFromOtherThreadsRunOnTheLoopInPostingOrder) {
    auto loop = makeLoop();
    constexpr int threads = 3;
    constexpr int perThread = 2000;
    // Touched only on the loop's thread, so the sanitizer reports any function run elsewhere.
    std::vector<std::vector<int>> seen(threads);
    int total = 0;
    bool allOnLoop = true;
    runtime_test::Watchdog watchdog(*loop, runtime_test::testLimit);
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                loop->post([&, t, i] {
                    allOnLoop = allOnLoop && Loop::current() == loop.get();
                    seen[t].push_back(i);
                    if (++total == threads * perThread) loop->stop();
                });
            }
        });
    }
    loop->run();
    for (auto& poster : posters) poster.join();
    ASSERT_FALSE(watchdog.expired());
    EXPECT_TRUE(allOnLoop);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(perThread));
        for (int i = 0; i < perThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(Post, StopFromAnotherThreadEndsAnIdleLoop) {
    auto loop = makeLoop();
    runtime_test::Watchdog watchdog(*loop, runtime_test::testLimit);
    // The loop has nothing to do but wait in the kernel when the stop comes.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop->stop();
    });
    loop->run();
    stopper.join();
    EXPECT_FALSE(watchdog.expired());
}

}  // namespace
