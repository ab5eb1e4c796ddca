// Sending a gather list: through a full socket to a slow reader, and to a peer that resets midway.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "loop_harness.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace {

using runtime::Loop;
using runtime::Socket;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::runUntilDone;

void shrinkBuffers(const Socket& s) {
    const int size = 16 * 1024;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Cuts `bytes` into parts of uneven sizes (empty ones included), so that partial sends end anywhere in
// a part and the list has more parts than one system call takes.
std::vector<iovec> unevenParts(std::string& bytes) {
    std::vector<iovec> parts;
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        const std::size_t size = std::min(bytes.size() - at, (i * 7919) % 9000);
        parts.push_back(iovec{bytes.data() + at, size});
        at += size;
    }
    return parts;
}

Task<void> readSlowly(Loop& loop, Socket& from, std::string& got, std::size_t size) {
    char buffer[4096];
    for (std::size_t reads = 0; got.size() < size && reads < 100000; ++reads) {
        auto [n, ec] = co_await from.receive(buffer);
        if (ec || n == 0) break;
        got.append(buffer, n);
        if (reads % 16 == 0) co_await runtime::sleepFor(loop, std::chrono::milliseconds(1));
    }
}

TEST(Send, AGatherListThroughAFullSocketArrivesWholeAndInOrder) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        shrinkBuffers(client);
        shrinkBuffers(server);
        std::string bytes = runtime_test::pattern(3 * 1024 * 1024 + 17);
        const std::vector<iovec> parts = unevenParts(bytes);
        std::string got;
        bool readerStarted = false, readerDone = false;
        auto reader = [](Loop& lp, Socket& s, std::string& into, std::size_t size, bool& started,
                         bool& finished) -> Task<void> {
            started = true;
            co_await readSlowly(lp, s, into, size);
            finished = true;
        };
        runtime::spawn(l, reader(l, server, got, bytes.size(), readerStarted, readerDone));
        auto [sent, ec] = co_await client.send(parts);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(sent, bytes.size());
        // The reader runs only while the sender waits: the send met a full socket.
        EXPECT_TRUE(readerStarted);
        // Until the reader is over, since it works on `got`, which ends with this frame.
        for (int i = 0; i < 100000 && !readerDone; ++i) {
            co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        }
        EXPECT_EQ(got.size(), bytes.size());
        EXPECT_TRUE(got == bytes) << "bytes lost, repeated or out of order";
    }(*loop)));
}

TEST(Send, APeerThatResetsEndsTheSendWithAnErrorAndNoSignal) {
    // The signal's default action ends the process, whatever disposition the test runner passed on.
    struct DefaultSigpipe {
        void (*saved)(int) = std::signal(SIGPIPE, SIG_DFL);
        ~DefaultSigpipe() { std::signal(SIGPIPE, saved); }
    } defaultSigpipe;
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [client, server] = co_await runtime_test::connectPair(l);
        shrinkBuffers(client);
        shrinkBuffers(server);
        auto resetAfterSome = [](Loop& lp, Socket& s) -> Task<void> {
            std::string some;
            co_await runtime_test::receiveAll(s, some, 64 * 1024);
            co_await runtime::sleepFor(lp, std::chrono::milliseconds(5));
            // Lingering for zero seconds turns the close into a reset.
            const linger abort{1, 0};
            ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            s.close();
        };
        runtime::spawn(l, resetAfterSome(l, server));
        std::string bytes = runtime_test::pattern(32 * 1024 * 1024);
        const iovec whole{bytes.data(), bytes.size()};
        // Without MSG_NOSIGNAL the first write after the reset would end this process with SIGPIPE.
        auto [sent, ec] = co_await client.send({&whole, 1});
        EXPECT_TRUE(ec == std::error_code(ECONNRESET, std::system_category()) ||
                    ec == std::error_code(EPIPE, std::system_category()))
            << ec.message();
        EXPECT_LT(sent, bytes.size());
        EXPECT_GE(sent, 64u * 1024);
        // The first send after a reset reports it; the next meets a closed pipe, which is where the
        // kernel would raise the signal.
        auto [more, again] = co_await client.send({&whole, 1});
        EXPECT_EQ(again, std::error_code(EPIPE, std::system_category()));
        EXPECT_EQ(more, 0u);
    }(*loop)));
}

}  // namespace
