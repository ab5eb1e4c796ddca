// A Ready: a value known at once is awaited without a task; otherwise its task runs, even one that
// waits, and a Ready never awaited lets its task go unstarted.
#include <gtest/gtest.h>

#include <string>

#include "loop_harness.hpp"
#include "runtime/ready.hpp"

namespace {

using runtime::Loop;
using runtime::Ready;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::runUntilDone;

Task<std::string> later(Loop& loop, std::string text, int& started) {
    ++started;
    co_await loop.yield();
    co_return text + " later";
}

Ready<std::string> answer(Loop& loop, bool atOnce, int& started) {
    if (atOnce) return std::string("at once");
    return later(loop, "found", started);
}

TEST(Ready, AValueAtOnceOrTheTasksAnswer) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        int started = 0;
        EXPECT_EQ(co_await answer(l, true, started), "at once");
        EXPECT_EQ(started, 0);
        EXPECT_EQ(co_await answer(l, false, started), "found later");
        EXPECT_EQ(started, 1);
        {
            Ready<std::string> unused = answer(l, false, started);  // dropped without being awaited
        }
        EXPECT_EQ(started, 1);
    }(*loop)));
}

}  // namespace
