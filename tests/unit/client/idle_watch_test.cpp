// The pool's watch over idle connections, on a loop of one thread: its time limit, its end when an
// exchange takes the connection, the upstream ending an idle connection, and a wake-up that turns out
// stale, which must leave the connection pooled and the loop running.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/pool.hpp"
#include "client/transport.hpp"
#include "loop_harness.hpp"
#include "loopback_upstream.hpp"
#include "runtime/sleep.hpp"

namespace {

using namespace std::chrono_literals;
using clienttest::eventually;
using clienttest::heldByProcess;
using clienttest::peerClosed;
using runtime::Loop;
using runtime::Task;

const client::PoolLimits oneSecond{2, 100, std::chrono::seconds(1)};

bool sendByte(int fd, char byte) {
    return ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1;
}

// Whether `fd` has bytes to read within a second.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 1000) == 1;
}

class IdleWatch : public ::testing::Test {
  protected:
    void run(Task<void> test) { EXPECT_TRUE(runtime_test::runUntilDone(*loop_, std::move(test))); }

    std::unique_ptr<Loop> loop_ = runtime_test::makeLoop();
    clienttest::LoopbackUpstream upstream_;
    clienttest::LoopbackUpstream::Connection pair_ = upstream_.connect(*loop_);
    // Before the loop goes: the registrations and timers of its idle connections are the loop's.
    std::optional<client::Pool> pool_;
};

// Left alone, an idle connection is closed once its time is up, and the pool lets go of it entirely.
TEST_F(IdleWatch, ClosesTheConnectionWhenItsTimeIsUp) {
    pool_.emplace(oneSecond);
    run([&]() -> Task<void> {
        const auto start = Loop::Clock::now();
        const client::Pool::PutResult put = pool_->put(std::move(pair_.conn));
        EXPECT_FALSE(put.refused || put.evicted);
        EXPECT_TRUE(co_await eventually(*loop_, [&] { return peerClosed(pair_.far); }))
            << "still open long after its idle time was up";
        EXPECT_GE(Loop::Clock::now() - start, 1s);
    }());
    EXPECT_EQ(pool_->idleCount(), 0u);
    std::vector<client::ConnPtr> expired;
    EXPECT_EQ(pool_->take(upstream_.key(), expired), nullptr);
    EXPECT_FALSE(heldByProcess(pair_.inode));
}

// An exchange that takes the connection ends the watch, its limit included; and the watch of an
// earlier idle period, still armed when the connection goes idle again, leaves the later period's
// limit running in full. Each period has a tag of its own, and the count of periods tells an exchange
// that the connection has been idle.
TEST_F(IdleWatch, TakingTheConnectionEndsOnlyItsOwnPeriodsWatch) {
    pool_.emplace(oneSecond);
    run([&]() -> Task<void> {
        client::UpstreamConn* const conn = pair_.conn.get();
        const std::string key = conn->key;
        std::vector<client::ConnPtr> expired;

        (void)pool_->put(std::move(pair_.conn));
        EXPECT_EQ(conn->idlePeriods, 1u);
        const std::uint64_t firstTag = conn->idleTag;
        EXPECT_NE(firstTag, 0u);
        co_await loop_->yield();
        client::ConnPtr taken = pool_->take(key, expired);
        EXPECT_EQ(taken.get(), conn);
        if (!taken) co_return;
        EXPECT_EQ(conn->idleTag, 0u) << "a connection in use still names an idle period";
        EXPECT_FALSE(taken->socket().takeOver(*loop_));  // as a round trip does with what it takes

        // Past the limit, and with bytes nobody reads yet: the connection is the exchange's, untouched.
        co_await runtime::sleepFor(*loop_, 1500ms);
        EXPECT_TRUE(sendByte(pair_.far, 'x'));
        co_await runtime::sleepFor(*loop_, 50ms);
        EXPECT_TRUE(taken->isOpen()) << "closed while an exchange had it";
        EXPECT_FALSE(peerClosed(pair_.far));
        char byte = 0;
        const runtime::IoResult got = co_await taken->readSome({&byte, 1});
        EXPECT_EQ(got.bytes, 1u) << "the byte was taken from the exchange";
        EXPECT_EQ(byte, 'x');

        // Idle again, then taken without the round trip's takeOver, so that this period's watch is
        // still armed when the next one begins.
        (void)pool_->put(std::move(taken));
        EXPECT_EQ(conn->idlePeriods, 2u);
        EXPECT_NE(conn->idleTag, firstTag);
        co_await runtime::sleepFor(*loop_, 500ms);
        taken = pool_->take(key, expired);
        EXPECT_EQ(taken.get(), conn);
        if (!taken) co_return;
        const auto thirdStart = Loop::Clock::now();
        (void)pool_->put(std::move(taken));
        EXPECT_EQ(conn->idlePeriods, 3u);

        // Beyond where the second period's limit would have ended, within the third's.
        co_await runtime::sleepFor(*loop_, 700ms);
        EXPECT_EQ(pool_->idleCount(key), 1u) << "an earlier period's limit ended the later one";
        EXPECT_FALSE(peerClosed(pair_.far));
        EXPECT_TRUE(co_await eventually(*loop_, [&] { return peerClosed(pair_.far); }))
            << "the third idle period never timed out";
        EXPECT_GE(Loop::Clock::now() - thirdStart, 1s);
        EXPECT_EQ(pool_->idleCount(), 0u);
    }());
    EXPECT_FALSE(heldByProcess(pair_.inode));
}

// However the upstream ends an idle connection, the watch closes it long before its time is up, and
// the pool lets go of it.
enum class Ending { Closes, Resets, SpeaksUnasked };

class UpstreamEndsIdleConnection : public IdleWatch, public ::testing::WithParamInterface<Ending> {};

TEST_P(UpstreamEndsIdleConnection, WatchClosesIt) {
    pool_.emplace();  // 90 s: only the upstream can end the connection within the test
    run([&]() -> Task<void> {
        (void)pool_->put(std::move(pair_.conn));
        co_await loop_->yield();
        switch (GetParam()) {
            case Ending::Closes:
                ::close(std::exchange(pair_.far, -1));
                break;
            case Ending::Resets: {
                const linger abort{1, 0};
                ::setsockopt(pair_.far, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(std::exchange(pair_.far, -1));
                break;
            }
            case Ending::SpeaksUnasked: {
                const std::string unasked = "HTTP/1.1 500 Nobody Asked\r\nContent-Length: 0\r\n\r\n";
                EXPECT_EQ(::send(pair_.far, unasked.data(), unasked.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(unasked.size()));
                break;
            }
        }
        EXPECT_TRUE(co_await eventually(*loop_, [&] { return !heldByProcess(pair_.inode); }))
            << "the idle connection stayed open";
        EXPECT_EQ(pool_->idleCount(), 0u);
    }());
    if (pair_.far >= 0) {
        EXPECT_TRUE(peerClosed(pair_.far));
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, UpstreamEndsIdleConnection,
                         ::testing::Values(Ending::Closes, Ending::Resets, Ending::SpeaksUnasked),
                         [](const ::testing::TestParamInfo<Ending>& row) -> std::string {
                             switch (row.param) {
                                 case Ending::Closes:
                                     return "Closes";
                                 case Ending::Resets:
                                     return "Resets";
                                 case Ending::SpeaksUnasked:
                                     return "SpeaksUnasked";
                             }
                             return "";
                         });

// The watch of a socket the loop serves first in the same turn stands in for the exchange that had
// the connection: it takes the byte the pool's watch is then woken for. The pool's watch must find the
// socket empty, keep the connection and go on watching, all without holding up the loop; the next
// byte nobody takes ends the connection.
TEST_F(IdleWatch, StaleWakeUpLeavesTheLoopRunning) {
    client::Transport transport;
    run([&]() -> Task<void> {
        runtime_test::Connection other = co_await runtime_test::connectPair(*loop_);
        const int nearFd = pair_.conn->socket().fd();
        transport.giveBack(std::move(pair_.conn));  // pooled, and watched from now on

        struct Reader {
            int fd;
            ssize_t taken = -1;
        } reader{nearFd};
        other.client.watch(
            [](void* context, std::uint64_t, bool expired) {
                auto& r = *static_cast<Reader*>(context);
                char byte;
                if (!expired) r.taken = ::recv(r.fd, &byte, 1, MSG_DONTWAIT);
            },
            &reader, 1, 10s);
        // The sockets' first reports (both writable) are past; the next turn sees the two bytes in the
        // order they came.
        co_await runtime::sleepFor(*loop_, 20ms);
        EXPECT_TRUE(sendByte(other.server.fd(), 'w'));
        EXPECT_TRUE(readable(other.client.fd()));
        EXPECT_TRUE(sendByte(pair_.far, 'x'));
        EXPECT_TRUE(readable(nearFd));
        co_await runtime::sleepFor(*loop_, 50ms);
        EXPECT_EQ(reader.taken, 1) << "the byte was not taken before the pool's watch saw it";
        EXPECT_EQ(transport.pool().idleCount(), 1u) << "a stale wake-up ended the connection";
        EXPECT_FALSE(peerClosed(pair_.far));

        EXPECT_TRUE(sendByte(pair_.far, 'y'));
        EXPECT_TRUE(co_await eventually(*loop_, [&] { return peerClosed(pair_.far); }))
            << "the watch did not go on after the stale wake-up";
        EXPECT_EQ(transport.pool().idleCount(), 0u);
        other.client.unwatch();
    }());
    EXPECT_FALSE(heldByProcess(pair_.inode));
}

}  // namespace
