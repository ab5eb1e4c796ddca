// A watch's fire in the middle of the loop's handling of one readiness report: the watcher may close
// the socket there (an idle connection that its upstream ended, say), and the write side of the same
// report must still be served when it does not.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "loop_harness.hpp"
#include "runtime/sleep.hpp"
#include "runtime/socket.hpp"
#include "runtime/spawn.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Loop;
using runtime::Socket;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::runUntilDone;

struct Watcher {
    Socket* socket = nullptr;
    bool closeOnFire = false;
    int fires = 0;
};

void watchFor(Socket& socket, Watcher& watcher) {
    watcher.socket = &socket;
    socket.watch(
        [](void* context, std::uint64_t tag, bool expired) {
            auto& w = *static_cast<Watcher*>(context);
            EXPECT_EQ(tag, 7u);
            EXPECT_FALSE(expired);
            ++w.fires;
            if (w.closeOnFire) w.socket->close();
        },
        &watcher, 7, 10s);
}

// Runs the loop for up to a second, until `done` holds.
template <typename F>
Task<void> waitUntil(Loop& loop, F done) {
    for (int i = 0; i < 1000 && !done(); ++i) co_await runtime::sleepFor(loop, 1ms);
}

bool sendByte(int fd) {
    return ::send(fd, "x", 1, MSG_NOSIGNAL) == 1;
}

// A send that waits for room and a watch that fires, told of both by one report: both are served.
TEST(SocketWatch, FireAndAWaitingSendShareOneReport) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        runtime_test::Connection pair = co_await runtime_test::connectPair(l);
        const std::string block(64 * 1024, 'f');
        std::size_t filled = 0;
        for (int i = 0; i < 10000; ++i) {
            const ssize_t n = ::send(pair.client.fd(), block.data(), block.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        const std::string tail = "tail";
        bool sent = false;
        runtime::spawn(l, [](Socket& s, const std::string& text, bool& done) -> Task<void> {
            const iovec part{const_cast<char*>(text.data()), text.size()};
            const runtime::IoResult r = co_await s.send({&part, 1});
            EXPECT_FALSE(r.ec) << r.ec.message();
            done = true;
        }(pair.client, tail, sent));
        co_await l.yield();  // the send has tried, and waits for room
        EXPECT_FALSE(sent);
        Watcher watcher;
        watchFor(pair.client, watcher);

        // All of it taken and a byte sent back before the loop looks again, so that it learns of
        // both at once.
        std::string got;
        char buf[65536];
        for (int quiet = 0, i = 0; quiet < 2 && i < 100000; ++i) {
            const ssize_t n = ::recv(pair.server.fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                quiet = 0;
            } else {
                ++quiet;
                ::usleep(10000);
            }
        }
        EXPECT_EQ(got.size(), filled);
        EXPECT_TRUE(sendByte(pair.server.fd()));
        co_await waitUntil(l, [&] { return sent && watcher.fires > 0; });
        EXPECT_TRUE(sent) << "the send was left waiting";
        EXPECT_EQ(watcher.fires, 1);
        if (!sent) co_return;
        std::string rest;
        EXPECT_FALSE(co_await runtime_test::receiveAll(pair.server, rest, tail.size()));
        EXPECT_EQ(rest, tail);
        pair.client.unwatch();
    }(*loop)));
}

}  // namespace
