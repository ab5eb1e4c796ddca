// What the loop can tell of a socket nobody reads without asking the kernel: that nothing had reached
// it as of its last complete look. Wrong in the one direction (quiet while bytes or the end wait
// unreported), it would have a pooled connection reused with an answer nobody asked for on it.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loop_harness.hpp"
#include "runtime/sleep.hpp"
#include "runtime/socket.hpp"
#include "two_loops.hpp"

namespace {

using runtime::Loop;
using runtime::Socket;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::runUntilDone;

bool sendNow(Socket& from, const std::string& text) {
    return ::send(from.fd(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

Task<std::string> receiveOnce(Socket& s) {
    runtime::Received got = co_await s.receive();
    EXPECT_FALSE(got.ec) << got.ec.message();
    std::string text(got.buffer.view());
    got.buffer.release();
    co_return text;
}

TEST(QuietSinceLook, OnlyOnceALookAfterTheSocketWasFoundEmptyDidNotNameIt) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        runtime_test::Connection pair = co_await runtime_test::connectPair(l);
        Socket& s = pair.server;
        co_await l.yield();
        EXPECT_FALSE(s.quietSinceLook()) << "never asked, never found empty";

        EXPECT_TRUE(sendNow(pair.client, "abc"));
        EXPECT_EQ(co_await receiveOnce(s), "abc");
        EXPECT_FALSE(s.quietSinceLook()) << "found empty, but the loop has not looked since";
        co_await l.yield();
        EXPECT_TRUE(s.quietSinceLook());

        // Bytes that came before the next look are reported by it.
        EXPECT_TRUE(sendNow(pair.client, "d"));
        co_await l.yield();
        EXPECT_FALSE(s.quietSinceLook()) << "the look reported bytes";
        EXPECT_EQ(co_await receiveOnce(s), "d");
        co_await l.yield();
        EXPECT_TRUE(s.quietSinceLook());

        // The end of the stream: never quiet again, whatever is received and looked at after it.
        ::shutdown(pair.client.fd(), SHUT_WR);
        co_await l.yield();
        EXPECT_FALSE(s.quietSinceLook());
        EXPECT_EQ(co_await receiveOnce(s), "");
        co_await l.yield();
        EXPECT_FALSE(s.quietSinceLook()) << "after the far end was seen closing";
    }(*loop)));
}

// A look that fills its batch may leave reports in the kernel, among them one for the socket: only a
// later look that took every report vouches for it.
TEST(QuietSinceLook, ALookThatFilledItsBatchVouchesForNothing) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        runtime_test::Connection pair = co_await runtime_test::connectPair(l);
        Socket& s = pair.server;
        EXPECT_TRUE(sendNow(pair.client, "abc"));
        EXPECT_EQ(co_await receiveOnce(s), "abc");

        // Each new socket is ready for writing, so the next look has more to report than one batch.
        std::vector<Socket> crowd;
        for (int i = 0; i < 100; ++i) {
            int fds[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            for (const int fd : fds) {
                std::error_code ec;
                crowd.push_back(Socket::adopt(l, fd, ec));
                EXPECT_FALSE(ec) << ec.message();
            }
        }
        co_await l.yield();
        EXPECT_FALSE(s.quietSinceLook()) << "vouched for by a look that filled its batch";
        co_await l.yield();
        EXPECT_TRUE(s.quietSinceLook()) << "the look that took the rest of the reports";
    }(*loop)));
}

// A socket taken over by another loop brings what its old loop knew along: quiet when that loop had
// found it empty and heard nothing since, as of a look made since or while it sleeps; not when it had
// been told of bytes or of the end, nor when it has not looked since it found the socket empty.
enum class OnA { FoundEmptyThenSlept, ToldOfBytes, ToldOfTheEnd, FoundEmptyAndBusySince };

class QuietAcrossLoops : public runtime_test::TwoLoops, public ::testing::WithParamInterface<OnA> {
  public:
    std::atomic<bool> takenOver{false};
    bool quietOnB = false;
};

Task<void> takeOverOnB(QuietAcrossLoops& t, Socket s) {
    EXPECT_FALSE(s.takeOver(*t.b));
    t.quietOnB = s.quietSinceLook();
    t.takenOver = true;
    co_return;
}

Task<void> prepareOnA(QuietAcrossLoops& t, OnA what) {
    runtime_test::Connection pair = co_await runtime_test::connectPair(*t.a);
    EXPECT_TRUE(sendNow(pair.client, "abc"));
    EXPECT_EQ(co_await receiveOnce(pair.server), "abc");
    if (what == OnA::ToldOfBytes) {
        EXPECT_TRUE(sendNow(pair.client, "d"));
    }
    if (what == OnA::ToldOfTheEnd) ::shutdown(pair.client.fd(), SHUT_WR);
    if (what != OnA::FoundEmptyAndBusySince) co_await t.a->yield();  // a look, which hears of it
    t.b->post([&t, held = std::make_shared<Socket>(std::move(pair.server))] {
        runtime::spawn(*t.b, takeOverOnB(t, std::move(*held)));
    });
    if (what == OnA::FoundEmptyAndBusySince) {
        // Neither a look nor a sleep of A until B has taken the socket.
        while (!t.takenOver) std::this_thread::yield();
    }
    while (!t.takenOver) co_await runtime::sleepFor(*t.a, std::chrono::milliseconds(1));
    t.finish();
}

TEST_P(QuietAcrossLoops, OnlyWhatTheOldLoopCouldVouchForComesAlong) {
    start(prepareOnA(*this, GetParam()));
    join();
    EXPECT_TRUE(takenOver);
    EXPECT_EQ(quietOnB, GetParam() == OnA::FoundEmptyThenSlept);
}

INSTANTIATE_TEST_SUITE_P(States, QuietAcrossLoops,
                         ::testing::Values(OnA::FoundEmptyThenSlept, OnA::ToldOfBytes, OnA::ToldOfTheEnd,
                                           OnA::FoundEmptyAndBusySince),
                         [](const ::testing::TestParamInfo<OnA>& row) {
                             switch (row.param) {
                                 case OnA::FoundEmptyThenSlept:
                                     return "FoundEmptyThenSlept";
                                 case OnA::ToldOfBytes:
                                     return "ToldOfBytes";
                                 case OnA::ToldOfTheEnd:
                                     return "ToldOfTheEnd";
                                 case OnA::FoundEmptyAndBusySince:
                                     return "FoundEmptyAndBusySince";
                             }
                             return "";
                         });

}  // namespace
