// Tasks: values through chains of awaits, constant stack however long the chain, and spawned tasks
// that free themselves.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "loop_harness.hpp"
#include "runtime/spawn.hpp"

namespace {

using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::runUntilDone;

// The stack pointer of the caller, as an integer: where a coroutine runs shows how deep the stack is.
[[gnu::noinline]] std::uintptr_t stackDepthMark() {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

Task<int> square(int x) {
    co_return x* x;
}
Task<std::string> describe(int x) {
    const int s = co_await square(x);
    co_return std::to_string(x) + "^2=" + std::to_string(s);
}
Task<std::unique_ptr<int>> boxed(int x) {
    co_return std::make_unique<int>(co_await square(x));
}

TEST(Task, ValuesPassUpAChain) {
    auto loop = makeLoop();
    std::string text;
    int unboxed = 0;
    ASSERT_TRUE(runUntilDone(*loop, [](std::string& t, int& u) -> Task<void> {
        t = co_await describe(7);
        // A move-only value comes out of the task that made it.
        std::unique_ptr<int> box = co_await boxed(5);
        u = *box;
    }(text, unboxed)));
    EXPECT_EQ(text, "7^2=49");
    EXPECT_EQ(unboxed, 25);
}

constexpr std::size_t deep = 100000;

// Where transfers are jumps the stack stays where it is however long the chain; where they nest calls
// (no optimisation, or ThreadSanitizer; see task.hpp) it may grow, but only so far before a transfer
// goes through the loop instead.
constexpr std::uintptr_t stackBound =
    runtime::detail::transfersNest ? runtime::detail::maxNesting + 64 * 1024 : 64 * 1024;

// Each level awaits the next: starting a level and ending it are both transfers, never nested calls.
Task<std::size_t> descend(std::size_t levels, std::uintptr_t& deepestMark) {
    if (levels == 0) {
        deepestMark = stackDepthMark();
        co_return 0;
    }
    co_return 1 + co_await descend(levels - 1, deepestMark);
}

Task<int> immediately(int x) {
    co_return x;
}

TEST(Task, DeepChainRunsInBoundedStack) {
    auto loop = makeLoop();
    std::size_t depth = 0;
    // The outermost level's stack before the chain and after it returned, and the innermost's.
    std::uintptr_t before = 0, after = 0, deepest = 0;
    ASSERT_TRUE(runUntilDone(
        *loop, [](std::size_t& d, std::uintptr_t& b, std::uintptr_t& a, std::uintptr_t& in) -> Task<void> {
            b = stackDepthMark();
            d = co_await descend(deep, in);
            a = stackDepthMark();
        }(depth, before, after, deepest)));
    EXPECT_EQ(depth, deep);
    // A nested start would put the innermost level megabytes below the outermost, and a nested end
    // would resume the outermost megabytes below where it began.
    const auto distance = [](std::uintptr_t x, std::uintptr_t y) { return x > y ? x - y : y - x; };
    EXPECT_LT(distance(before, deepest), stackBound) << "starting the levels grew the stack";
    EXPECT_LT(distance(before, after), stackBound) << "ending the levels grew the stack";
}

// A loop of awaits that all complete at once, as a large upload whose bytes are always there makes.
TEST(Task, ManyAwaitsOfFinishedTasksRunInBoundedStack) {
    auto loop = makeLoop();
    long sum = 0;
    std::uintptr_t first = 0, farthest = 0;
    ASSERT_TRUE(runUntilDone(*loop, [](long& s, std::uintptr_t& f, std::uintptr_t& far) -> Task<void> {
        f = stackDepthMark();
        for (std::size_t i = 0; i < deep; ++i) {
            s += co_await immediately(static_cast<int>(i % 7));
            const std::uintptr_t here = stackDepthMark();
            const std::uintptr_t distance = here > f ? here - f : f - here;
            far = std::max(far, distance);
        }
    }(sum, first, farthest)));
    long expected = 0;
    for (std::size_t i = 0; i < deep; ++i) expected += static_cast<long>(i % 7);
    EXPECT_EQ(sum, expected);
    EXPECT_LT(farthest, stackBound);
}

// Set when the frame holding it is destroyed.
struct FrameEnd {
    bool* ended;
    explicit FrameEnd(bool* e) : ended(e) {}
    FrameEnd(FrameEnd&& other) noexcept : ended(std::exchange(other.ended, nullptr)) {}
    ~FrameEnd() {
        if (ended) *ended = true;
    }
};

Task<void> holdUntilEnd([[maybe_unused]] FrameEnd end, runtime::Loop& loop, bool& ranOnLoop) {
    ranOnLoop = runtime::Loop::current() == &loop;
    co_await immediately(0);
    loop.stop();
}

TEST(Task, SpawnedFromAnotherThreadRunsOnTheLoopAndFreesItself) {
    auto loop = makeLoop();
    bool ended = false, ranOnLoop = false;
    runtime_test::Watchdog watchdog(*loop, runtime_test::testLimit);
    std::thread spawner([&] { runtime::spawn(*loop, holdUntilEnd(FrameEnd(&ended), *loop, ranOnLoop)); });
    loop->run();
    spawner.join();
    ASSERT_FALSE(watchdog.expired());
    EXPECT_TRUE(ranOnLoop);
    EXPECT_TRUE(ended) << "the spawned task's frame was not destroyed when it ended";
}

}  // namespace
