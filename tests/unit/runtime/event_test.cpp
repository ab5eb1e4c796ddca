// An event one task waits on and another sets: the wait ends with the set and not before, a set that
// came first costs no wait, a limit ends the wait with false and not early, and reset() re-arms it.
#include "runtime/event.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "loop_harness.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace {

using runtime::Event;
using runtime::Loop;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::runUntilDone;
using std::chrono::milliseconds;

Task<void> setAfter(Loop& loop, Event& event, milliseconds delay, Loop::Clock::time_point& setAt) {
    co_await runtime::sleepFor(loop, delay);
    setAt = Loop::Clock::now();
    event.set();
}

struct WaitCase {
    const char* name;
    bool bounded;  // waitFor with a limit far beyond the set, or wait()
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class EventWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(EventWait, EndsWhenSetAndNotBefore) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l, bool bounded) -> Task<void> {
        Event event(l);
        Loop::Clock::time_point setAt{};
        runtime::spawn(l, setAfter(l, event, milliseconds(30), setAt));
        const bool set = bounded ? co_await event.waitFor(milliseconds(150)) : co_await event.wait();
        const auto resumedAt = Loop::Clock::now();
        EXPECT_TRUE(set);
        EXPECT_TRUE(event.isSet());
        EXPECT_NE(setAt, Loop::Clock::time_point{}) << "resumed before the set";
        EXPECT_GE(resumedAt, setAt);

        // The first wait's limit went with it: it does not end a later wait, which only a set ends,
        // long after that limit's time.
        event.reset();
        setAt = {};
        runtime::spawn(l, setAfter(l, event, milliseconds(300), setAt));
        EXPECT_TRUE(co_await event.wait());
        EXPECT_NE(setAt, Loop::Clock::time_point{}) << "an earlier wait's limit ended this wait";
    }(*loop, GetParam().bounded)));
}

INSTANTIATE_TEST_SUITE_P(Cases, EventWait,
                         ::testing::Values(WaitCase{"unbounded", false}, WaitCase{"bounded", true}),
                         [](const ::testing::TestParamInfo<WaitCase>& row) {
                             return std::string(row.param.name);
                         });

// Already set, a wait of either kind returns on the spot: the task does not even leave the loop's
// thread to a task that is ready.
TEST(Event, ASetBeforeTheWaitDoesNotWait) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        Event event(l);
        event.set();
        bool otherRan = false;
        auto other = [](bool& ran) -> Task<void> {
            ran = true;
            co_return;
        };
        runtime::spawn(l, other(otherRan));
        EXPECT_TRUE(co_await event.wait());
        EXPECT_TRUE(co_await event.waitFor(std::chrono::seconds(10)));
        EXPECT_FALSE(otherRan) << "the wait suspended";
        co_await l.yield();
        EXPECT_TRUE(otherRan);
    }(*loop)));
}

TEST(Event, WaitForEndsAtItsLimitWithFalseAndNotBefore) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        Event event(l);
        constexpr milliseconds limit(80);
        const auto start = Loop::Clock::now();
        EXPECT_FALSE(co_await event.waitFor(limit));
        EXPECT_GE(Loop::Clock::now() - start, limit) << "the limit ended the wait early";
        EXPECT_FALSE(event.isSet());
        // The waiter is gone with its limit: a set now resumes nobody, and is there for the next wait.
        event.set();
        co_await runtime::sleepFor(l, milliseconds(5));
        EXPECT_TRUE(co_await event.waitFor(limit));
    }(*loop)));
}

TEST(Event, ResetMakesTheNextWaitWaitForTheNextSet) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        Event event(l);
        event.set();
        event.reset();
        EXPECT_FALSE(event.isSet());
        const auto start = Loop::Clock::now();
        EXPECT_FALSE(co_await event.waitFor(milliseconds(30)));
        EXPECT_GE(Loop::Clock::now() - start, milliseconds(30));
        Loop::Clock::time_point setAt{};
        runtime::spawn(l, setAfter(l, event, milliseconds(10), setAt));
        EXPECT_TRUE(co_await event.wait());
        EXPECT_NE(setAt, Loop::Clock::time_point{});
    }(*loop)));
}

}  // namespace
