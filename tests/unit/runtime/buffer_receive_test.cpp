// Receives into the loop's buffers while they wait: a cancel that meets bytes on their way, a close,
// more of them finishing at once than a loop lends buffers for, and one that no task waits in.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loop_harness.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace {

using runtime::Loop;
using runtime::Side;
using runtime::Socket;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::runUntilDone;
using runtime_test::sendRaw;
using namespace std::chrono_literals;

struct Outcome {
    std::string bytes;
    std::error_code ec;
    bool done = false;
};

Task<void> receiveOnce(Socket& s, Outcome& out) {
    runtime::Received got = co_await s.receive();
    out.bytes.assign(got.buffer.view());
    out.ec = got.ec;
    out.done = true;
}

Task<void> until(Loop& l, const bool& flag) {
    for (int i = 0; i < 10000 && !flag; ++i) co_await runtime::sleepFor(l, 1ms);
}

// The bytes come and the cancel is asked for in the same turn: the receive ends either way, with the
// bytes or cancelled, and in the second case the next receive has them. None is lost.
TEST(BufferReceive, ACancelThatMeetsBytesLosesNone) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        for (int round = 0; round < 50; ++round) {
            auto [client, server] = co_await runtime_test::connectPair(l);
            Outcome first;
            runtime::spawn(l, receiveOnce(server, first));
            co_await runtime::sleepFor(l, 1ms);
            const std::string text = runtime_test::pattern(100, round);
            sendRaw(client, text);
            server.cancel(Side::Read);
            co_await until(l, first.done);
            EXPECT_TRUE(first.done);
            if (!first.done) co_return;
            std::string got = first.bytes;
            if (first.ec) {
                EXPECT_EQ(first.ec, std::errc::operation_canceled);
                EXPECT_EQ(got, "");
            }
            ::shutdown(client.fd(), SHUT_WR);
            for (;;) {
                runtime::Received more = co_await server.receive();
                EXPECT_FALSE(more.ec) << more.ec.message();
                if (more.ec || more.buffer.empty()) break;
                got.append(more.buffer.view());
            }
            EXPECT_EQ(got, text) << "round " << round;
        }
    }(*loop)));
}

// A socket closed after a receive has had its bytes ends the connection at once, with nothing of the
// loop's still holding it open; the peer reads the end of the stream.
TEST(BufferReceive, CloseAfterAReceiveEndsTheConnectionAtOnce) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        Outcome got;
        runtime::spawn(l, receiveOnce(server, got));
        co_await runtime::sleepFor(l, 1ms);
        sendRaw(client, "answer");
        co_await until(l, got.done);
        EXPECT_EQ(got.bytes, "answer");
        server.close();
        const bool ended = co_await runtime_test::seesEndWithin(l, client, 2000ms);
        EXPECT_TRUE(ended) << "the peer never saw the close";
    }(*loop)));
}

// More receives complete in one turn than the loop has buffers to lend: each still gets its own bytes.
// Each socket was last seen empty, so that every receive waits without a try first.
TEST(BufferReceive, MoreAtOnceThanTheLoopLendsBuffersFor) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        constexpr int count = 80;
        std::vector<runtime_test::Connection> pairs;
        for (int i = 0; i < count; ++i) pairs.push_back(co_await runtime_test::connectPair(l));
        char probe[8];
        for (auto& pair : pairs)
            EXPECT_EQ(pair.server.receiveReady(probe).ec, std::errc::operation_would_block);
        std::vector<Outcome> outcomes(count);
        for (int i = 0; i < count; ++i) runtime::spawn(l, receiveOnce(pairs[i].server, outcomes[i]));
        // On after the receives have begun to wait, and in the same turn: the loop's next call into
        // the kernel hands it the receives with the bytes already there.
        co_await l.yield();
        for (int i = 0; i < count; ++i) sendRaw(pairs[i].client, runtime_test::pattern(300, i));
        for (int i = 0; i < count; ++i) {
            co_await until(l, outcomes[i].done);
            EXPECT_FALSE(outcomes[i].ec) << outcomes[i].ec.message();
            EXPECT_EQ(outcomes[i].bytes, runtime_test::pattern(300, i)) << "connection " << i;
        }
    }(*loop)));
}

// A receive that no task waits in, its outcome told by its function.
struct Alone : runtime::ReceiveBufferOp {
    Outcome* out;
    Alone(const Socket& s, Outcome& o) : ReceiveBufferOp(s, kindOf), out(&o) {}
    static void over(runtime::IoOp& op) {
        auto& self = static_cast<Alone&>(op);
        self.out->bytes.assign(self.buffer.view());
        self.out->ec = self.ec;
        self.out->done = true;
    }
    static constexpr runtime::IoOpKind kindOf = aloneKind(&over);
};

// The loop calls the function once bytes come, or the end of the stream; a receive that finds its
// bytes there at once is over before it would wait, and nothing is called.
TEST(BufferReceive, AReceiveThatNoTaskWaitsInEndsByItsFunction) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        {
            Outcome got;
            Alone alone(server, got);
            EXPECT_FALSE(alone.startAlone());
            co_await l.yield();
            sendRaw(client, "later");
            co_await until(l, got.done);
            EXPECT_EQ(got.bytes, "later");
            EXPECT_FALSE(got.ec) << got.ec.message();
        }
        {
            Outcome got;
            Alone alone(server, got);
            EXPECT_FALSE(alone.startAlone());
            ::shutdown(client.fd(), SHUT_WR);
            co_await until(l, got.done);
            EXPECT_EQ(got.bytes, "");
            EXPECT_FALSE(got.ec) << got.ec.message();
        }
        auto fresh = co_await runtime_test::connectPair(l);
        sendRaw(fresh.client, "at once");
        co_await runtime::sleepFor(l, 2ms);
        Outcome got;
        Alone alone(fresh.server, got);
        EXPECT_TRUE(alone.startAlone());
        EXPECT_EQ(alone.buffer.view(), "at once");
        co_await l.yield();
        EXPECT_FALSE(got.done);
    }(*loop)));
}

}  // namespace
