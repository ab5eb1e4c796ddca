// Taking an idle socket over from another loop's thread, as an exchange takes a pooled connection: with
// an operation pending it is refused; on its own loop a take-over only ends the watch.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "loop_harness.hpp"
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
using runtime_test::testLimit;
using std::chrono::milliseconds;

// The reports of a watch, counted on the watching loop's thread.
struct Fires {
    int readiness = 0;
    int expired = 0;
    static void record(void* context, std::uint64_t, bool expired) {
        auto& fires = *static_cast<Fires*>(context);
        ++(expired ? fires.expired : fires.readiness);
    }
};

Task<std::error_code> sendText(Socket& to, std::string text) {
    const iovec part{text.data(), text.size()};
    auto [sent, ec] = co_await to.send({&part, 1});
    co_return ec;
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

}  // namespace
