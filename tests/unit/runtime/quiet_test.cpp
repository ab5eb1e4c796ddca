// What the loop can tell of a socket nobody reads without asking the kernel: that nothing had reached
// it as of its last complete look. Wrong in the one direction (quiet while bytes or the end wait
// unreported), it would have a pooled connection reused with an answer nobody asked for on it.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loop_harness.hpp"
#include "runtime/socket.hpp"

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

}  // namespace
