// Two loops on two threads: a socket accepted and used on one moves to the other and is used there.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "loop_harness.hpp"
#include "runtime/spawn.hpp"

namespace {

using runtime::Loop;
using runtime::Socket;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::sendText;

struct Outcome {
    std::string onFirst;
    std::string onSecond;
    bool secondRanOnItsLoop = false;
    std::error_code moveError;
};

// On the second loop: a receive that has to wait there (the client sends only after hearing from this
// loop), so the socket's registration with this loop's epoll is what completes it.
Task<void> finishOnSecond(Socket socket, Loop& first, Loop& second, Outcome& out) {
    out.moveError = socket.takeOver(second);
    if (out.moveError) {
        first.stop();
        second.stop();
        co_return;
    }
    out.secondRanOnItsLoop = Loop::current() == &second && &socket.loop() == &second;
    EXPECT_FALSE(co_await sendText(socket, "on second"));
    EXPECT_FALSE(co_await runtime_test::receiveAll(socket, out.onSecond, 5));
    EXPECT_FALSE(co_await sendText(socket, "bye"));
    first.stop();
    second.stop();
}

Task<void> startOnFirst(Socket& listener, Loop& first, Loop& second, Outcome& out) {
    auto [socket, ec] = co_await listener.accept();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(co_await runtime_test::receiveAll(socket, out.onFirst, 5));
    // Handed to the second loop, which takes it over from its own thread.
    second.post([s = std::make_shared<Socket>(std::move(socket)), &first, &second, &out]() mutable {
        runtime::spawn(second, finishOnSecond(std::move(*s), first, second, out));
    });
}

// A plain blocking client on the test's own thread; each wait is bounded by a receive timeout.
std::string blockingExchange(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const sockaddr_in addr = runtime_test::loopback(port);
    std::string heard;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, "hello", 5, MSG_NOSIGNAL) == 5) {
        char buffer[64];
        // "on second", then "world" sent, then "bye"; the two answers may come in one read or more.
        for (int reads = 0; reads < 10 && heard.size() < 9; ++reads) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            heard.append(buffer, static_cast<std::size_t>(n));
        }
        if (heard == "on second" && ::send(fd, "world", 5, MSG_NOSIGNAL) == 5) {
            for (int reads = 0; reads < 10 && heard.size() < 12; ++reads) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                heard.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return heard;
}

TEST(MoveBetweenLoops, ASocketMovedToAnotherLoopIsUsedThere) {
    auto first = makeLoop();
    auto second = makeLoop();
    std::uint16_t port = 0;
    Socket listener = runtime_test::listenOnLoopback(*first, port);
    Outcome out;
    std::atomic<bool> firstTimedOut{false}, secondTimedOut{false};

    std::thread secondThread([&] {
        runtime_test::Watchdog watchdog(*second, runtime_test::testLimit);
        second->run();
        secondTimedOut = watchdog.expired();
    });
    std::thread firstThread([&] {
        runtime_test::Watchdog watchdog(*first, runtime_test::testLimit);
        runtime::spawn(*first, startOnFirst(listener, *first, *second, out));
        first->run();
        firstTimedOut = watchdog.expired();
    });
    const std::string heard = blockingExchange(port);
    firstThread.join();
    secondThread.join();

    EXPECT_FALSE(firstTimedOut);
    EXPECT_FALSE(secondTimedOut);
    EXPECT_FALSE(out.moveError) << out.moveError.message();
    EXPECT_EQ(out.onFirst, "hello");
    EXPECT_EQ(out.onSecond, "world");
    EXPECT_TRUE(out.secondRanOnItsLoop);
    EXPECT_EQ(heard, "on secondbye");
}

}  // namespace
