// Accepting, connecting and receiving on loopback, and the cancel of a pending receive.
#include "runtime/socket.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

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

Task<void> sendText(Socket& to, std::string text) {
    const iovec part{text.data(), text.size()};
    auto [sent, ec] = co_await to.send({&part, 1});
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(sent, text.size());
}

TEST(Socket, AcceptConnectAndReceiveIntoLoopBuffers) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        std::uint16_t port = 0;
        Socket listener = runtime_test::listenOnLoopback(l, port);
        // The accept waits first, so it is the loop that completes it when the connection comes.
        auto acceptTask = [](Socket& s, Socket& into) -> Task<void> {
            auto [accepted, ec] = co_await s.accept();
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(&accepted.loop(), &s.loop());
            into = std::move(accepted);
        };
        Socket server;
        runtime::spawn(l, acceptTask(listener, server));
        const sockaddr_in addr = runtime_test::loopback(port);
        auto [client, ec] =
            co_await Socket::connect(l, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        for (int i = 0; i < 10000 && !server.isOpen(); ++i)
            co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        EXPECT_TRUE(server.isOpen());

        // A receive that waits, then bytes: the loop completes it with a buffer holding them.
        runtime::spawn(l, sendText(client, "first"));
        auto [buffer, receiveError] = co_await server.receive();
        EXPECT_FALSE(receiveError);
        EXPECT_EQ(buffer.view(), "first");
        buffer.release();

        // Bytes already there are received at once, and the end of the stream is an empty buffer.
        co_await sendText(client, "second");
        ::shutdown(client.fd(), SHUT_WR);
        std::string rest;
        EXPECT_FALSE(co_await runtime_test::receiveAll(server, rest, 1000));
        EXPECT_EQ(rest, "second");
        auto [end, endError] = co_await server.receive();
        EXPECT_FALSE(endError);
        EXPECT_TRUE(end.empty());
    }(*loop)));
}

TEST(Socket, ConnectToAClosedPortIsRefused) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        std::uint16_t port = 0;
        { Socket closed = runtime_test::listenOnLoopback(l, port); }
        const sockaddr_in addr = runtime_test::loopback(port);
        auto [socket, ec] =
            co_await Socket::connect(l, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        EXPECT_EQ(ec, std::error_code(ECONNREFUSED, std::system_category()));
        EXPECT_FALSE(socket.isOpen());
    }(*loop)));
}

TEST(Socket, CancelledReceiveResumesWithOperationCanceledAndTheSocketStaysUsable) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        auto cancelSoon = [](Loop& lp, Socket& s) -> Task<void> {
            co_await runtime::sleepFor(lp, std::chrono::milliseconds(5));
            s.cancel(Side::Write);  // nothing pending there: no effect on the receive
            s.cancel(Side::Read);
        };
        runtime::spawn(l, cancelSoon(l, server));
        char into[64];
        auto [n, ec] = co_await server.receive(into);
        EXPECT_EQ(ec, std::errc::operation_canceled);
        EXPECT_EQ(n, 0u);

        // A second receive on a side that has one pending is refused, not interleaved.
        auto waitForData = [](Socket& s, std::string& got) -> Task<void> {
            char buffer[64];
            auto [count, error] = co_await s.receive(buffer);
            EXPECT_FALSE(error) << error.message();
            got.assign(buffer, count);
        };
        std::string got;
        runtime::spawn(l, waitForData(server, got));
        co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        auto [busyCount, busy] = co_await server.receive(into);
        EXPECT_EQ(busy, std::errc::device_or_resource_busy);

        co_await sendText(client, "still here");
        for (int i = 0; i < 10000 && got.empty(); ++i)
            co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        EXPECT_EQ(got, "still here");
    }(*loop)));
}

TEST(Socket, CloseEndsWhatIsPending) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        std::error_code seen;
        bool done = false;
        auto receiveOnce = [](Socket& s, std::error_code& out, bool& finished) -> Task<void> {
            char buffer[8];
            auto [n, ec] = co_await s.receive(buffer);
            out = ec;
            finished = true;
        };
        runtime::spawn(l, receiveOnce(server, seen, done));
        co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        server.close();
        for (int i = 0; i < 10000 && !done; ++i) co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        EXPECT_EQ(seen, std::errc::operation_canceled);
        char buffer[8];
        auto [n, ec] = co_await server.receive(buffer);
        EXPECT_EQ(ec, std::errc::bad_file_descriptor);
    }(*loop)));
}

}  // namespace
