// Accepting, connecting and receiving on loopback, and the cancel of a pending receive.
#include "runtime/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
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

// The text is taken by value so that the coroutine frame owns the bytes for as long as the send
// may wait. A spawned call outlives the expression that made its argument, and a reference to the
// temporary built from "first" would dangle. The socket is only referenced, so it must outlive the
// task.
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
            // These inner lambdas capture nothing and get what they need as parameters, which live
            // in the coroutine frame; captures would live in the closure object instead. The
            // references still point into the outer coroutine's locals, so that coroutine has to
            // stay until the task has finished.
            auto [accepted, ec] = co_await s.accept();
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(&accepted.loop(), &s.loop());
            // Assigned last, after the checks: the open socket is the signal that the polling loop
            // below waits for.
            into = std::move(accepted);
        };
        Socket server;
        runtime::spawn(l, acceptTask(listener, server));
        const sockaddr_in addr = runtime_test::loopback(port);
        std::error_code ec;
        Socket client = Socket::open(l, AF_INET, ec);
        EXPECT_FALSE(ec) << ec.message();
        ec = co_await client.connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        EXPECT_FALSE(ec) << ec.message();
        // gtest's ASSERT macros contain a plain return, which a coroutine may not have, so a
        // failure that makes the rest pointless is an EXPECT followed by co_return.
        if (ec) co_return;
        // Sleeping suspends this task and lets the loop run the accept. The count bounds the wait
        // at 10000 sleeps of 1 ms, at least ten seconds, so a lost connection shows as a failed
        // check below.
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
        // The 1000 asked for is far more than the 6 bytes sent, so it is the end of the stream
        // that ends this call, and that must not count as an error.
        EXPECT_FALSE(co_await runtime_test::receiveAll(server, rest, 1000));
        EXPECT_EQ(rest, "second");
        auto [end, endError] = co_await server.receive();
        EXPECT_FALSE(endError);
        EXPECT_TRUE(end.empty());
    }(*loop)));
}

// A descriptor accepted for another loop: non-blocking and close-on-exec, and in no epoll yet, so that
// the loop it is handed to registers it once (were it registered with the accepting loop, adopting it
// there would fail as a second registration).
TEST(Socket, AcceptedDescriptorIsRegisteredOnlyWhenAdopted) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        std::uint16_t port = 0;
        Socket listener = runtime_test::listenOnLoopback(l, port);
        int accepted = -1;
        auto acceptTask = [](Socket& s, int& into) -> Task<void> {
            auto [fd, ec] = co_await s.acceptDescriptor();
            EXPECT_FALSE(ec) << ec.message();
            into = fd;
        };
        runtime::spawn(l, acceptTask(listener, accepted));
        const sockaddr_in addr = runtime_test::loopback(port);
        std::error_code ec;
        Socket client = Socket::open(l, AF_INET, ec);
        ec = co_await client.connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        EXPECT_FALSE(ec) << ec.message();
        for (int i = 0; i < 10000 && accepted < 0; ++i)
            co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        EXPECT_GE(accepted, 0);
        if (accepted < 0) co_return;
        EXPECT_TRUE(::fcntl(accepted, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(accepted, F_GETFD) & FD_CLOEXEC);

        Socket server = Socket::adoptAccepted(l, accepted, ec);
        EXPECT_FALSE(ec) << ec.message();
        co_await sendText(client, "hello");
        std::string got;
        EXPECT_FALSE(co_await runtime_test::receiveAll(server, got, 5));
        EXPECT_EQ(got, "hello");
    }(*loop)));
}

TEST(Socket, ConnectToAClosedPortIsRefused) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        std::uint16_t port = 0;
        { Socket closed = runtime_test::listenOnLoopback(l, port); }
        // The listener is gone but its port number remains, so the address is well formed and has
        // nobody listening on it.
        const sockaddr_in addr = runtime_test::loopback(port);
        std::error_code ec;
        Socket socket = Socket::open(l, AF_INET, ec);
        EXPECT_FALSE(ec);
        ec = co_await socket.connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        // Comparing with an error_code demands the system category as well as the number; the
        // comparisons with std::errc elsewhere accept any code equivalent to the condition.
        EXPECT_EQ(ec, std::error_code(ECONNREFUSED, std::system_category()));
    }(*loop)));
}

TEST(Socket, ADeadlineOnTheWriteSideBoundsAConnectThatHangs) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        std::uint16_t port = 0;
        Socket listener = runtime_test::listenOnLoopback(l, port);
        // A backlog of zero holds one connection; with nobody accepting, the kernel drops the next
        // handshakes, and their connects wait.
        ::listen(listener.fd(), 0);
        const sockaddr_in addr = runtime_test::loopback(port);
        std::vector<Socket> clients;
        bool timedOut = false;
        // How many connects succeed before one hangs is left to the kernel, so up to 8 are tried
        // and the first that times out ends the loop.
        for (int i = 0; i < 8 && !timedOut; ++i) {
            std::error_code ec;
            Socket client = Socket::open(l, AF_INET, ec);
            EXPECT_FALSE(ec);
            {
                // The inner scope ends the deadline before the client it refers to is moved into
                // the vector.
                runtime::Deadline limit(l, std::chrono::milliseconds(100), client, Side::Write);
                ec = co_await client.connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
                if (ec) {
                    EXPECT_EQ(ec, std::errc::operation_canceled);
                    // Tells a cancel made by this deadline from a connect that was cancelled for
                    // some other reason.
                    EXPECT_TRUE(limit.fired());
                    timedOut = true;
                }
            }
            clients.push_back(std::move(client));  // kept open, so that it holds its place in the queue
        }
        // Without this check, eight connects that all succeed would pass the test with no deadline
        // ever put to use.
        EXPECT_TRUE(timedOut) << "no connect waited";
    }(*loop)));
}

TEST(Socket, CancelledReceiveResumesWithOperationCanceledAndTheSocketStaysUsable) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        auto cancelSoon = [](Loop& lp, Socket& s) -> Task<void> {
            // The delay lets the receive below start waiting first, so that the cancel finds
            // something pending.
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
            // Filled only once bytes have arrived, so an empty string means the receive is still
            // waiting.
            got.assign(buffer, count);
        };
        std::string got;
        runtime::spawn(l, waitForData(server, got));
        // Gives the spawned receive time to be the pending one, so that the next call is the one
        // refused.
        co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        auto [busyCount, busy] = co_await server.receive(into);
        EXPECT_EQ(busy, std::errc::device_or_resource_busy);

        // The bytes must reach the first receive, which shows that refusing the second left it
        // intact.
        co_await sendText(client, "still here");
        for (int i = 0; i < 10000 && got.empty(); ++i)
            co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        EXPECT_EQ(got, "still here");
    }(*loop)));
}

// Bytes already there are taken at once and nothing is waited for; a receive that waits afterwards still
// completes when more come, and the end of the stream is 0 bytes.
TEST(Socket, ReceiveReadyNeverWaits) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        char into[64];
        auto [none, empty] = server.receiveReady(into);
        EXPECT_EQ(empty, std::errc::operation_would_block);
        EXPECT_EQ(none, 0u);

        co_await sendText(client, "there");
        runtime::IoResult got;
        for (int i = 0; i < 10000 && got.bytes == 0; ++i) {
            co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
            got = server.receiveReady(into);
            if (got.ec) {
                EXPECT_EQ(got.ec, std::errc::operation_would_block);
            }
        }
        EXPECT_FALSE(got.ec) << got.ec.message();
        EXPECT_EQ(std::string(into, got.bytes), "there");
        EXPECT_EQ(server.receiveReady(into).ec, std::errc::operation_would_block);

        runtime::spawn(l, [](Loop& lp, Socket& to) -> Task<void> {
            co_await runtime::sleepFor(lp, std::chrono::milliseconds(5));
            co_await sendText(to, "later");
        }(l, client));
        auto [n, ec] = co_await server.receive(into);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(std::string(into, n), "later");

        // A side with a receive pending is busy for this one too.
        bool ended = false;
        runtime::spawn(l, [](Socket& s, bool& done) -> Task<void> {
            char buffer[8];
            auto [count, error] = co_await s.receive(buffer);
            EXPECT_FALSE(error) << error.message();
            EXPECT_EQ(count, 0u);
            done = true;
        }(server, ended));
        co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        EXPECT_EQ(server.receiveReady(into).ec, std::errc::device_or_resource_busy);
        ::shutdown(client.fd(), SHUT_WR);
        for (int i = 0; i < 10000 && !ended; ++i) co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        EXPECT_TRUE(ended);
        const runtime::IoResult end = server.receiveReady(into);
        EXPECT_FALSE(end.ec) << end.ec.message();
        EXPECT_EQ(end.bytes, 0u);
    }(*loop)));
}

TEST(Socket, CloseEndsWhatIsPending) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        std::error_code seen;
        // A separate flag is needed because a default error_code already reads as success and
        // cannot say whether the receive has ended.
        bool done = false;
        auto receiveOnce = [](Socket& s, std::error_code& out, bool& finished) -> Task<void> {
            char buffer[8];
            auto [n, ec] = co_await s.receive(buffer);
            out = ec;
            finished = true;
        };
        runtime::spawn(l, receiveOnce(server, seen, done));
        // The receive must be waiting before the close; one started afterwards gets
        // bad_file_descriptor, as the end of this test shows, and not operation_canceled.
        co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        server.close();
        // Also keeps this frame alive while the spawned task still holds references to its locals.
        for (int i = 0; i < 10000 && !done; ++i) co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        EXPECT_EQ(seen, std::errc::operation_canceled);
        char buffer[8];
        auto [n, ec] = co_await server.receive(buffer);
        EXPECT_EQ(ec, std::errc::bad_file_descriptor);
    }(*loop)));
}

// A close takes effect by the end of its turn: the descriptor is gone and the peer reads the end of
// the stream. Sockets closed in the loop's last turn are closed by the time run() returns.
TEST(Socket, ACloseTakesEffectByTheEndOfItsTurnAndOfTheRun) {
    auto loop = makeLoop();
    int lastTurn[2] = {-1, -1};
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l, int(&fds)[2]) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        const int fd = server.fd();
        server.close();
        co_await l.yield();
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "still open a turn after its close";
        const bool ended = co_await runtime_test::seesEndWithin(l, client, std::chrono::milliseconds(1000));
        EXPECT_TRUE(ended) << "the peer did not see the close";
        // Closed by a function posted to the loop, which runs after the wait of the loop's last turn,
        // as this task ends.
        auto pair = std::make_shared<runtime_test::Connection>(co_await runtime_test::connectPair(l));
        fds[0] = pair->client.fd();
        fds[1] = pair->server.fd();
        l.post([pair] {
            pair->client.close();
            pair->server.close();
        });
    }(*loop, lastTurn)));
    for (const int fd : lastTurn) {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " still open after the run";
    }
}

}  // namespace
