// A watch over a socket nobody reads: what wakes it (bytes, the end of the stream, a reset, its limit),
// what silences it (a pending receive, unwatch, close), and resuming it after a report that was nothing.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "loop_harness.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace {

using runtime::Loop;
using runtime::Socket;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::resetConnection;
using runtime_test::runUntilDone;
using runtime_test::sendRaw;
using std::chrono::milliseconds;

constexpr std::uint64_t watchTag = 0x5eed;

// What the watch reported, and that it handed back the watcher's context and tag unchanged.
struct FireLog {
    int readiness = 0;
    int expired = 0;
    bool handedBackAsGiven = true;
    Loop::Clock::time_point lastFire{};
    Socket* closeOnFire = nullptr;  // a watcher that is done with the socket once it fires

    int fires() const { return readiness + expired; }
    static void record(void* context, std::uint64_t tag, bool expired) {
        auto& log = *static_cast<FireLog*>(context);
        log.handedBackAsGiven = log.handedBackAsGiven && tag == watchTag;
        ++(expired ? log.expired : log.readiness);
        log.lastFire = Loop::Clock::now();
        if (log.closeOnFire) log.closeOnFire->close();
    }
};

void watch(Socket& socket, FireLog& log, Loop::Clock::duration limit) {
    socket.watch(&FireLog::record, &log, watchTag, limit);
}

// Reads what has arrived, past the socket's operations, so that it is quiet again.
void drain(const Socket& s) {
    char buffer[256];
    while (::recv(s.fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

// Until the log holds `count` fires, for at most two seconds.
Task<void> untilFires(Loop& loop, const FireLog& log, int count) {
    for (int i = 0; i < 2000 && log.fires() < count; ++i) co_await runtime::sleepFor(loop, milliseconds(1));
}

enum class Wake { Bytes, EndOfStream, Reset };

struct ReadinessCase {
    const char* name;
    Wake wake;
};

void PrintTo(const ReadinessCase& c, std::ostream* os) {
    *os << c.name;
}

class WatchReadiness : public ::testing::TestWithParam<ReadinessCase> {};

// Whatever makes the read side ready while nobody reads is what the watcher must hear of, the limit
// still far off: bytes nobody asked for, or the peer going away either way.
TEST_P(WatchReadiness, FiresNotExpiredWhenTheReadSideBecomesReady) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l, Wake wake) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        FireLog log;
        watch(server, log, std::chrono::seconds(10));
        co_await runtime::sleepFor(l, milliseconds(20));
        EXPECT_EQ(log.fires(), 0) << "fired with nothing to read";
        switch (wake) {
            case Wake::Bytes:
                sendRaw(client, "unasked");
                break;
            case Wake::EndOfStream:
                ::shutdown(client.fd(), SHUT_WR);
                break;
            case Wake::Reset:
                resetConnection(client);
                break;
        }
        co_await untilFires(l, log, 1);
        EXPECT_EQ(log.readiness, 1);
        EXPECT_EQ(log.expired, 0);
        EXPECT_TRUE(log.handedBackAsGiven);
        server.unwatch();
    }(*loop, GetParam().wake)));
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchReadiness,
                         ::testing::Values(ReadinessCase{"bytes", Wake::Bytes},
                                           ReadinessCase{"end_of_stream", Wake::EndOfStream},
                                           ReadinessCase{"reset", Wake::Reset}),
                         [](const ::testing::TestParamInfo<ReadinessCase>& row) {
                             return std::string(row.param.name);
                         });

// After a report the watch is deaf until resumed; resumed, it hears the next bytes, and its limit stays
// where it was set (the watcher's idle time does not start over with each stale report).
TEST(Watch, StopsListeningAfterAFireAndResumesWithItsLimitUnchanged) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        constexpr milliseconds limit(500);
        FireLog log;
        const auto armed = Loop::Clock::now();
        watch(server, log, limit);

        sendRaw(client, "a");
        co_await untilFires(l, log, 1);
        EXPECT_EQ(log.readiness, 1);
        sendRaw(client, "b");
        co_await runtime::sleepFor(l, milliseconds(30));
        EXPECT_EQ(log.readiness, 1) << "fired again without being resumed";

        // Late in the limit, so that a limit started over here would fire long after the first one.
        // The watcher resumes after a fire that turned out to be nothing, as the pool does once its
        // peek found no bytes; these are read away here so that the socket is as quiet again.
        co_await runtime::sleepFor(l, armed + milliseconds(350) - Loop::Clock::now());
        drain(server);
        const auto resumed = Loop::Clock::now();
        server.resumeWatch();
        sendRaw(client, "c");
        co_await untilFires(l, log, 2);
        EXPECT_EQ(log.readiness, 2);
        EXPECT_EQ(log.expired, 0);

        drain(server);
        server.resumeWatch();
        co_await untilFires(l, log, 3);
        EXPECT_EQ(log.expired, 1);
        EXPECT_GE(log.lastFire - armed, limit) << "the limit fired early";
        EXPECT_LT(log.lastFire - resumed, limit) << "resuming started the limit over";

        // Expired, the watch is over: resuming does not revive it, and bytes wake nothing.
        server.resumeWatch();
        sendRaw(client, "d");
        co_await runtime::sleepFor(l, milliseconds(50));
        EXPECT_EQ(log.fires(), 3);
        EXPECT_TRUE(log.handedBackAsGiven);
    }(*loop)));
}

TEST(Watch, FiresExpiredAtItsLimitAndNotBefore) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        constexpr milliseconds limit(100);
        FireLog log;
        const auto armed = Loop::Clock::now();
        watch(server, log, limit);
        co_await untilFires(l, log, 1);
        EXPECT_EQ(log.expired, 1);
        EXPECT_EQ(log.readiness, 0);
        EXPECT_GE(log.lastFire - armed, limit);
        sendRaw(client, "late");
        co_await runtime::sleepFor(l, milliseconds(50));
        EXPECT_EQ(log.fires(), 1) << "an expired watch still listened";
    }(*loop)));
}

TEST(Watch, UnwatchStopsBothReadinessAndTheLimit) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        FireLog log;
        watch(server, log, milliseconds(50));
        server.unwatch();
        sendRaw(client, "ignored");
        co_await runtime::sleepFor(l, milliseconds(150));
        EXPECT_EQ(log.fires(), 0);
    }(*loop)));
}

// A reader, when there is one, takes the bytes: the watch is for the time nobody reads. Once the
// receive is over the watch, still armed, hears the next bytes.
TEST(Watch, APendingReceiveTakesTheBytesAndTheWatchStaysQuiet) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        FireLog log;
        watch(server, log, std::chrono::seconds(10));
        std::string got;
        bool received = false;
        auto receiveOnce = [](Socket& s, std::string& into, bool& done) -> Task<void> {
            char buffer[64];
            auto [n, ec] = co_await s.receive(buffer);
            EXPECT_FALSE(ec) << ec.message();
            into.assign(buffer, n);
            done = true;
        };
        runtime::spawn(l, receiveOnce(server, got, received));
        co_await l.yield();  // the receive is pending before the bytes come
        sendRaw(client, "for the reader");
        for (int i = 0; i < 2000 && !received; ++i) co_await runtime::sleepFor(l, milliseconds(1));
        EXPECT_EQ(got, "for the reader");
        co_await runtime::sleepFor(l, milliseconds(30));
        EXPECT_EQ(log.fires(), 0);

        sendRaw(client, "unasked");
        co_await untilFires(l, log, 1);
        EXPECT_EQ(log.readiness, 1);
        server.unwatch();
    }(*loop)));
}

TEST(Watch, AClosedSocketsWatchNeverFires) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        FireLog log;
        watch(server, log, milliseconds(50));
        server.close();
        sendRaw(client, "to nobody");
        co_await runtime::sleepFor(l, milliseconds(150));
        EXPECT_EQ(log.fires(), 0);
    }(*loop)));
}

// The watcher learns that the idle socket is done for and closes it there and then, from its fire: the
// loop must not touch the socket's registration after handing over to the watcher.
TEST(Watch, AWatcherMayCloseTheSocketFromItsFire) {
    struct Case {
        const char* what;
        bool byReadiness;
    };
    for (const Case c : {Case{"readiness", true}, Case{"limit", false}}) {
        SCOPED_TRACE(c.what);
        auto loop = makeLoop();
        ASSERT_TRUE(runUntilDone(*loop, [](Loop& l, bool byReadiness) -> Task<void> {
            auto [client, server] = co_await runtime_test::connectPair(l);
            FireLog log;
            log.closeOnFire = &server;
            watch(server, log, byReadiness ? std::chrono::seconds(10) : milliseconds(30));
            if (byReadiness) ::shutdown(client.fd(), SHUT_WR);
            co_await untilFires(l, log, 1);
            EXPECT_EQ(log.fires(), 1);
            EXPECT_FALSE(server.isOpen());
            // The loop goes on turning with the socket gone.
            co_await runtime::sleepFor(l, milliseconds(20));
        }(*loop, c.byReadiness)));
    }
}

}  // namespace
