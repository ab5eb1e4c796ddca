// Taking an idle socket over from another loop's thread, as an exchange takes a pooled connection: the
// new loop serves it, the old loop's watch over it falls silent, and the old registration is the old
// loop's to free. On its own loop a take-over only ends the watch; with an operation pending it is refused.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "loop_harness.hpp"
#include "net.hpp"
#include "runtime/event.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"
#include "two_loops.hpp"

namespace {

using runtime::Event;
using runtime::Loop;
using runtime::Side;
using runtime::Socket;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::runUntilDone;
using runtime_test::sendText;
using runtime_test::testLimit;
using std::chrono::milliseconds;

// The reports of a watch, counted on the watching loop's thread.
struct Fires {
    int readiness = 0;
    int expired = 0;
    Loop::Clock::time_point lastExpired{};
    static void record(void* context, std::uint64_t, bool expired) {
        auto& fires = *static_cast<Fires*>(context);
        if (!expired) {
            ++fires.readiness;
            return;
        }
        ++fires.expired;
        fires.lastExpired = Loop::Clock::now();
    }
};

// Hands `socket` to `loop`'s thread, where `use` runs with it as a task of that loop.
template <class Use>
void handTo(Loop& loop, Socket socket, Use use) {
    loop.post([&loop, held = std::make_shared<Socket>(std::move(socket)), use]() mutable {
        runtime::spawn(loop, use(std::move(*held)));
    });
}

class TakeOver : public runtime_test::TwoLoops {
  public:
    // Each written on one loop's thread; read by the test once both threads are joined.
    Fires onA;  // loop A's watch over the socket
    std::error_code takeOverError;
    Loop::Clock::time_point takenOver{};  // when takeOver() returned on B
    bool servedByB = false;
    bool receiveWaitedOnB = false;
    std::string receivedOnB;
};

constexpr milliseconds watchLimit(40);
// Well beyond the watch's limit, so that a limit left armed on A has had its time to fire.
constexpr milliseconds pastTheLimit = 5 * watchLimit;

// A limit left armed in a retired registration shows only if A next turns for the limit itself: any
// turn before it frees the registration, and the limit with it. A's timers wake it before a timer's
// time when that timer lies beyond the current span of 64 ticks (at the start of its own span), so
// the watch is armed early in a span, with its limit inside it: nothing then wakes A, once the socket
// has left its epoll set, until the limit is due.
Task<void> untilEarlyInATimerSpan(Loop& loop) {
    constexpr std::uint64_t span = 64;
    for (int i = 0; i < 10 && Loop::tickNow() % span > 4; ++i) {
        co_await runtime::sleepFor(loop, milliseconds(span - Loop::tickNow() % span));
    }
}

// A's watch limit may have fired before the take-over ended (were B late to take the socket), never
// after it.
void expectNoLimitSince(const Fires& fires, Loop::Clock::time_point takenOver) {
    EXPECT_TRUE(fires.expired == 0 || fires.lastExpired < takenOver)
        << "A's watch limit fired for a socket A no longer had";
}

// On B: the far end sends only once it has heard from B, so B's receive has to wait, and the socket's
// registration with B's epoll is what completes it. B then outlasts A's watch limit before it ends.
Task<void> serveOnB(TakeOver& t, Socket socket, Loop::Clock::time_point watchedSince) {
    // The socket sits idle a while first, as in a pool, so that A is waiting in epoll when the socket
    // leaves it, with nothing to wake it before the limit.
    co_await runtime::sleepFor(*t.b, watchLimit / 4);
    t.takeOverError = socket.takeOver(*t.b);
    t.takenOver = Loop::Clock::now();
    t.servedByB = &socket.loop() == t.b.get() && Loop::current() == t.b.get();
    if (!t.takeOverError) {
        Event received(*t.b);
        bool started = false;
        auto receive = [](Socket& s, std::string& into, bool& began, Event& done) -> Task<void> {
            began = true;
            EXPECT_FALSE(co_await runtime_test::receiveAll(s, into, 5));
            done.set();
        };
        runtime::spawn(*t.b, receive(socket, t.receivedOnB, started, received));
        co_await t.b->yield();
        t.receiveWaitedOnB = started && !received.isSet();
        EXPECT_FALSE(co_await sendText(socket, "on B"));
        EXPECT_TRUE(co_await received.waitFor(testLimit));
        co_await runtime::sleepFor(*t.b, watchedSince + pastTheLimit - Loop::Clock::now());
        EXPECT_FALSE(co_await sendText(socket, "bye"));
    }
    t.finish();
}

// On A: the connection is accepted and used, then left idle and watched, and handed to B.
Task<void> acceptUseAndWatch(TakeOver& t, Socket& listener) {
    auto [socket, ec] = co_await listener.accept();
    EXPECT_FALSE(ec) << ec.message();
    std::string hello;
    EXPECT_FALSE(co_await runtime_test::receiveAll(socket, hello, 5));
    EXPECT_EQ(hello, "hello");
    EXPECT_FALSE(co_await sendText(socket, "on A"));
    if (ec || hello != "hello") {
        t.finish();
        co_return;
    }
    co_await untilEarlyInATimerSpan(*t.a);
    socket.watch(&Fires::record, &t.onA, 1, watchLimit);
    const auto watchedSince = Loop::Clock::now();
    handTo(*t.b, std::move(socket),
           [&t, watchedSince](Socket s) { return serveOnB(t, std::move(s), watchedSince); });
}

TEST_F(TakeOver, AWatchedIdleSocketIsServedByTheLoopThatTookItAndTheOldWatchFallsSilent) {
    std::uint16_t port = 0;
    Socket listener = runtime_test::listenOnLoopback(*a, port);
    start(acceptUseAndWatch(*this, listener));

    // The far end, a plain blocking socket on the test's thread.
    const int fd = testnet::connectTcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    std::string heard;
    if (testnet::sendAll(fd, "hello")) heard = testnet::readAtLeast(fd, 8, testLimit);
    // These bytes reach the socket after the take-over, and would wake A's watch, were the socket still
    // in A's epoll set.
    if (heard == "on Aon B" && testnet::sendAll(fd, "world")) heard += testnet::readAtLeast(fd, 3, testLimit);
    ::close(fd);
    join();

    EXPECT_EQ(heard, "on Aon Bbye");
    EXPECT_FALSE(takeOverError) << takeOverError.message();
    EXPECT_TRUE(servedByB);
    EXPECT_TRUE(receiveWaitedOnB) << "the receive on B did not have to wait for the far end";
    EXPECT_EQ(receivedOnB, "world");
    // No bytes came before the take-over, so A's watch had nothing to hear at any time.
    EXPECT_EQ(onA.readiness, 0) << "A's watch heard bytes meant for B";
    expectNoLimitSince(onA, takenOver);
}

// The far end sends all along, so that bytes arrive while the socket leaves A's epoll set for B's, and
// A may be dispatching an event of the registration it is about to free (what the sanitized builds
// watch for). B must still get every byte, in order; A's watch may have heard of bytes before the
// take-over (once at most, as it does not listen again unasked), and its limit does not fire after it.
Task<void> serveStreamOnB(TakeOver& t, Socket socket, Loop::Clock::time_point watchedSince,
                          std::size_t expected) {
    t.takeOverError = socket.takeOver(*t.b);
    t.takenOver = Loop::Clock::now();
    if (!t.takeOverError) {
        EXPECT_FALSE(co_await runtime_test::receiveAll(socket, t.receivedOnB, expected));
        co_await runtime::sleepFor(*t.b, watchedSince + pastTheLimit - Loop::Clock::now());
    }
    t.finish();
}

// On A: the connection is accepted, watched with `limit` and handed to B at once, where
// `onB(socket, watchedSince)` serves it.
template <class OnB>
Task<void> acceptWatchAndHandOver(TakeOver& t, Socket& listener, milliseconds limit, OnB onB) {
    auto [socket, ec] = co_await listener.accept();
    EXPECT_FALSE(ec) << ec.message();
    if (ec) {
        t.finish();
        co_return;
    }
    socket.watch(&Fires::record, &t.onA, 1, limit);
    const auto watchedSince = Loop::Clock::now();
    handTo(*t.b, std::move(socket),
           [onB, watchedSince](Socket s) { return onB(std::move(s), watchedSince); });
}

TEST_F(TakeOver, WhileTheFarEndSendsNoByteIsLostAndTheOldLimitStaysSilent) {
    std::uint16_t port = 0;
    Socket listener = runtime_test::listenOnLoopback(*a, port);
    const std::string bytes = runtime_test::pattern(64 * 1024, 11);
    const std::size_t expected = bytes.size();
    start(acceptWatchAndHandOver(*this, listener, watchLimit,
                                 [this, expected](Socket s, Loop::Clock::time_point since) {
                                     return serveStreamOnB(*this, std::move(s), since, expected);
                                 }));

    const int fd = testnet::connectTcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    constexpr std::size_t piece = 256;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!testnet::sendAll(fd, std::string_view(bytes).substr(at, piece))) break;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    join();
    ::close(fd);

    EXPECT_FALSE(takeOverError) << takeOverError.message();
    EXPECT_EQ(receivedOnB.size(), bytes.size());
    EXPECT_TRUE(receivedOnB == bytes) << "bytes lost, repeated or out of order across the take-over";
    EXPECT_LE(onA.readiness, 1);
    expectNoLimitSince(onA, takenOver);
}

// A take-over while an operation is pending is refused, and leaves the socket as it was: still A's,
// its operation still pending there and completed by A's epoll.
class TakeOverBusy : public runtime_test::TwoLoops, public ::testing::WithParamInterface<Side> {
  public:
    std::error_code takeOverError;
    bool stillOnA = false;
    std::size_t completedOnA = 0;
};

constexpr std::size_t bigSend = 4 * 1024 * 1024;

Task<void> refusedThenCompleted(TakeOverBusy& t, Side side) {
    auto [client, server] = co_await runtime_test::connectPair(*t.a);
    Event done(*t.a);
    std::string bytes = runtime_test::pattern(bigSend);
    char into[64];
    auto pending = [](Socket& s, Side which, std::string& out, std::span<char> in, std::size_t& n,
                      Event& finished) -> Task<void> {
        if (which == Side::Read) {
            auto [got, ec] = co_await s.receive(in);
            EXPECT_FALSE(ec) << ec.message();
            n = got;
        } else {
            const iovec whole{out.data(), out.size()};
            auto [sent, ec] = co_await s.send({&whole, 1});
            EXPECT_FALSE(ec) << ec.message();
            n = sent;
        }
        finished.set();
    };
    if (side == Side::Write) {
        const int small = 16 * 1024;
        ::setsockopt(server.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    runtime::spawn(*t.a, pending(server, side, bytes, into, t.completedOnA, done));
    co_await t.a->yield();
    EXPECT_FALSE(done.isSet()) << "the operation did not wait";

    // B tries, then hands the socket back to A.
    Event back(*t.a);
    auto held = std::make_shared<Socket>(std::move(server));
    t.b->post([&t, held, &back] {
        t.takeOverError = held->takeOver(*t.b);
        t.stillOnA = &held->loop() == t.a.get();
        t.a->post([&back] { back.set(); });
    });
    EXPECT_TRUE(co_await back.waitFor(testLimit));

    if (side == Side::Read) {
        EXPECT_FALSE(co_await sendText(client, "after"));
    } else {
        std::string drained;
        EXPECT_FALSE(co_await runtime_test::receiveAll(client, drained, bigSend));
    }
    EXPECT_TRUE(co_await done.waitFor(testLimit));
    t.finish();
}

TEST_P(TakeOverBusy, IsRefusedAndTheOperationCompletesOnTheOldLoop) {
    start(refusedThenCompleted(*this, GetParam()));
    join();
    EXPECT_EQ(takeOverError, std::errc::device_or_resource_busy);
    EXPECT_TRUE(stillOnA);
    EXPECT_EQ(completedOnA, GetParam() == Side::Read ? std::size_t{5} : bigSend);
}

INSTANTIATE_TEST_SUITE_P(Sides, TakeOverBusy, ::testing::Values(Side::Read, Side::Write),
                         [](const ::testing::TestParamInfo<Side>& row) {
                             return std::string(row.param == Side::Read ? "receive" : "send");
                         });

TEST(TakeOverOnItsOwnLoop, OnlyEndsTheWatch) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        Fires fires;
        server.watch(&Fires::record, &fires, 1, milliseconds(50));
        EXPECT_FALSE(server.takeOver(l));
        EXPECT_EQ(&server.loop(), &l);
        EXPECT_FALSE(co_await sendText(client, "still here"));
        co_await runtime::sleepFor(l, milliseconds(150));
        EXPECT_EQ(fires.readiness, 0);
        EXPECT_EQ(fires.expired, 0);
        // Its registration is the one it had, and serves it.
        std::string got;
        EXPECT_FALSE(co_await runtime_test::receiveAll(server, got, 10));
        EXPECT_EQ(got, "still here");
    }(*loop)));
}

// A socket taken over and closed at once ends its connection then, while the loop it came from waits
// with nothing to wake it until the watch's limit: whatever that loop still holds of the socket must
// not keep the connection open meanwhile.
constexpr milliseconds longWatch(8000);

Task<void> closeOnB(TakeOver& t, Socket socket) {
    t.takeOverError = socket.takeOver(*t.b);
    socket.close();
    co_return;
}

TEST_F(TakeOver, ASocketClosedByTheLoopThatTookItEndsItsConnectionAtOnce) {
    std::uint16_t port = 0;
    Socket listener = runtime_test::listenOnLoopback(*a, port);
    start(acceptWatchAndHandOver(*this, listener, longWatch, [this](Socket s, Loop::Clock::time_point) {
        return closeOnB(*this, std::move(s));
    }));

    const int fd = testnet::connectTcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    const auto began = std::chrono::steady_clock::now();
    const int ready = ::poll(&p, 1, static_cast<int>(longWatch.count() / 4));
    char byte;
    const ssize_t n = ready == 1 ? ::recv(fd, &byte, 1, 0) : -1;
    const auto waited = std::chrono::steady_clock::now() - began;
    ::close(fd);
    finish();
    join();

    EXPECT_EQ(n, 0) << "no end of the stream within " << longWatch.count() / 4 << " ms";
    EXPECT_LT(waited, longWatch / 4);
    EXPECT_FALSE(takeOverError) << takeOverError.message();
}

}  // namespace
