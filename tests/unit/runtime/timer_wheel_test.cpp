// The timer wheel on its own, with time given by the test: deadlines on every level, ties, cancels,
// and clocks that jump.
#include "runtime/timer_wheel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <ostream>
#include <random>
#include <vector>

namespace {

using runtime::TimerNode;
using runtime::TimerWheel;

struct Recorded : TimerNode {
    std::size_t id = 0;
    std::vector<std::size_t>* fired = nullptr;
};

void record(TimerNode& node) {
    auto& r = static_cast<Recorded&>(node);
    r.fired->push_back(r.id);
}

// Timers at the given offsets from `start`; the wheel advanced to each time in `steps`; after each
// step, exactly the timers due by then have fired, in deadline order (ties in arming order), and the
// wheel never names a next expiry later than the earliest timer still armed.
void checkFiring(std::uint64_t start, const std::vector<std::uint64_t>& offsets,
                 const std::vector<std::uint64_t>& steps) {
    TimerWheel wheel(start);
    std::vector<std::size_t> fired;
    std::deque<Recorded> timers(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        timers[i].id = i;
        timers[i].fired = &fired;
        timers[i].onExpiry = &record;
        wheel.add(timers[i], start + offsets[i]);
    }
    std::vector<std::size_t> order(offsets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return offsets[a] < offsets[b]; });

    for (const std::uint64_t step : steps) {
        const std::uint64_t now = start + step;
        wheel.advance(now);
        wheel.fireDue();
        std::vector<std::size_t> expected;
        for (const std::size_t i : order) {
            if (offsets[i] <= step) expected.push_back(i);
        }
        ASSERT_EQ(fired, expected) << "after advancing to +" << step;
        const std::uint64_t next = wheel.nextExpiry();
        if (expected.size() == order.size()) {
            EXPECT_EQ(next, TimerWheel::never);
        } else {
            const std::uint64_t earliest = start + offsets[order[expected.size()]];
            EXPECT_LE(next, earliest) << "after advancing to +" << step;
            EXPECT_GT(next, now);
            // Within one level-0 span the next expiry is exact, so a loop wakes once for it.
            if (earliest - now < 64 && (earliest >> 6) == (now >> 6)) {
                EXPECT_EQ(next, earliest);
            }
        }
    }
}

struct FiringCase {
    const char* name;
    std::uint64_t start;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> steps;
};

// Failures name the row rather than dump its bytes.
void PrintTo(const FiringCase& c, std::ostream* os) {
    *os << c.name;
}

class WheelFiring : public ::testing::TestWithParam<FiringCase> {};

TEST_P(WheelFiring, FiresExactlyWhatIsDueInDeadlineOrder) {
    const FiringCase& c = GetParam();
    checkFiring(c.start, c.offsets, c.steps);
}

std::vector<std::uint64_t> everyTick(std::uint64_t until) {
    std::vector<std::uint64_t> steps;
    for (std::uint64_t t = 0; t <= until; ++t) steps.push_back(t);
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WheelFiring,
    ::testing::Values(FiringCase{"level0_mixed_order", 1000, {5, 1, 63, 2, 40, 2}, everyTick(70)},
                      // A start just before a span boundary puts close deadlines on a higher level.
                      FiringCase{"across_span_boundary", 4095, {1, 2, 64, 65, 3}, everyTick(70)},
                      FiringCase{"higher_levels_tick_by_tick",
                                 123456,
                                 {70, 65, 4100, 4097, 300, 64 * 64 * 64 + 3, 1},
                                 everyTick(262150)},
                      // A loop that slept long catches up in one step, and order still holds.
                      FiringCase{
                          "one_big_jump", 999, {70, 65, 4100, 4097, 300, 9, 1000000, 1000000}, {2000000}},
                      FiringCase{"irregular_jumps",
                                 77777,
                                 {3, 200, 199, 5000, 4999, 70000, 69999, 5000},
                                 {2, 3, 198, 4000, 5000, 69999, 80000}},
                      FiringCase{"past_and_present_are_due_at_once", 500, {0, 0, 1}, {0, 1}}),
    [](const ::testing::TestParamInfo<FiringCase>& row) { return std::string(row.param.name); });

TEST(WheelFiring, ManyRandomDeadlines) {
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<std::uint64_t> offset(0, 300000);
    std::vector<std::uint64_t> offsets(3000);
    for (auto& o : offsets) o = offset(random);
    std::vector<std::uint64_t> steps;
    std::uniform_int_distribution<std::uint64_t> stride(1, 5000);
    for (std::uint64_t t = 0; t <= 300000; t += stride(random)) steps.push_back(t);
    steps.push_back(300000);
    checkFiring(987654321, offsets, steps);
}

TEST(WheelCancel, CancelledTimersNeverFireAndOthersKeepTheirOrder) {
    TimerWheel wheel(0);
    std::vector<std::size_t> fired;
    std::deque<Recorded> timers(8);
    const std::uint64_t at[] = {10, 20, 100, 5000, 30, 70000, 15, 20};
    for (std::size_t i = 0; i < timers.size(); ++i) {
        timers[i].id = i;
        timers[i].fired = &fired;
        timers[i].onExpiry = &record;
        wheel.add(timers[i], at[i]);
    }
    timers[1].cancel();  // a tie partner
    timers[3].cancel();  // alone in its higher-level slot
    timers[5].cancel();
    EXPECT_FALSE(timers[3].armed());
    // Re-arming moves a timer rather than adding a second expiry.
    wheel.add(timers[2], 12);
    wheel.advance(100000);
    wheel.fireDue();
    EXPECT_EQ(fired, (std::vector<std::size_t>{0, 2, 6, 7, 4}));
    EXPECT_EQ(wheel.nextExpiry(), TimerWheel::never);
}

TEST(WheelCancel, AnExpiryMayCancelAnotherDueInTheSameBatch) {
    TimerWheel wheel(0);
    std::vector<std::size_t> fired;
    struct Canceller : Recorded {
        TimerNode* victim = nullptr;
    };
    Canceller first;
    Recorded second;
    first.id = 0;
    first.fired = &fired;
    first.onExpiry = [](TimerNode& node) {
        auto& self = static_cast<Canceller&>(node);
        self.fired->push_back(self.id);
        self.victim->cancel();
    };
    second.id = 1;
    second.fired = &fired;
    second.onExpiry = &record;
    first.victim = &second;
    wheel.add(first, 5);
    wheel.add(second, 5);
    wheel.advance(5);
    wheel.fireDue();
    EXPECT_EQ(fired, (std::vector<std::size_t>{0}));
}

TEST(WheelCancel, ATimerReArmedByItsExpiryWaitsForTheNextBatch) {
    TimerWheel wheel(0);
    struct Rearming : TimerNode {
        TimerWheel* wheel = nullptr;
        int runs = 0;
    };
    Rearming timer;
    timer.wheel = &wheel;
    timer.onExpiry = [](TimerNode& node) {
        auto& self = static_cast<Rearming&>(node);
        ++self.runs;
        self.wheel->add(self, 0);  // already passed
    };
    wheel.add(timer, 1);
    wheel.advance(1);
    wheel.fireDue();
    EXPECT_EQ(timer.runs, 1);
    EXPECT_TRUE(wheel.hasDue());
    wheel.fireDue();
    EXPECT_EQ(timer.runs, 2);
}

}  // namespace
