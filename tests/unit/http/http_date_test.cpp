/*
 * Compares httpDate with dates written out in full, so the expected text does not come from a
 * second calculation. The later tests ask for repeated and earlier seconds under a non-UTC zone,
 * and then from four threads at once.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

TEST(HttpDate, ImfFixdateInUtc) {
    struct Case {
        std::time_t when;
        const char* text;
    } cases[] = {
        {784887151, "Tue, 15 Nov 1994 08:12:31 GMT"},  {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},   // leap day of a century leap year
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},  // 2100 is no leap year: March follows
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"}, {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::httpDate(c.when), c.text) << c.when;
}

// The local zone never leaks in, and the per-thread cache never serves a stale second.
TEST(HttpDate, IgnoresLocalZoneAndRefreshesEverySecond) {
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    EXPECT_EQ(http::httpDate(784887151), "Tue, 15 Nov 1994 08:12:31 GMT");
    EXPECT_EQ(http::httpDate(784887151), "Tue, 15 Nov 1994 08:12:31 GMT");
    // One second forward and then one back: a cache that refreshed only for later times would pass
    // here and fail on the next line.
    EXPECT_EQ(http::httpDate(784887152), "Tue, 15 Nov 1994 08:12:32 GMT");
    EXPECT_EQ(http::httpDate(784887151), "Tue, 15 Nov 1994 08:12:31 GMT");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(HttpDate, ThreadsGetTheirOwnDates) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            const std::time_t base = 1700000000 + t * 86400;
            // The first 16 characters are the day, "Tue, 14 Nov 2023" for thread 0. Every base
            // falls at 22:13:20, so adding up to 2 seconds stays within that day.
            const std::string day(http::httpDate(base).substr(0, 16));
            for (int i = 0; i < 2000; ++i) {
                if (http::httpDate(base + i % 3).substr(0, 16) != day) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

}  // namespace
