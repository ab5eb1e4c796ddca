/*
 * Builds the loops and loopback sockets the runtime tests run on, and bounds how long a test may
 * take. A test's task is wrapped so that its end stops the loop, while a timer on the same loop
 * stops it if the limit comes first; a flag set only by the wrapper tells the two apart. The
 * socket helpers report failed setup through gtest expectations, which do not end the test, so the
 * code after them still runs.
 */
#include "loop_harness.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"
#include "runtime/uring.hpp"

namespace runtime_test {

runtime::Backend testBackend() {
    // Null when the variable is unset, so each test below checks the pointer before building a
    // string_view from it. Any other value falls through to the default backend.
    const char* asked = std::getenv("BREVLO_TEST_BACKEND");
    if (asked && std::string_view(asked) == "io_uring") return runtime::Backend::IoUring;
    if (asked && std::string_view(asked) == "epoll") return runtime::Backend::Epoll;
    return runtime::Loop::defaultBackend();
}

std::unique_ptr<runtime::Loop> makeLoop() {
    std::error_code ec;
    auto loop = runtime::Loop::create(ec, testBackend());
    EXPECT_FALSE(ec) << ec.message();
    return loop;
}

Watchdog::Watchdog(runtime::Loop& loop, runtime::Loop::Clock::duration limit) : loop_(loop) {
    // The expiry function captures nothing and receives just the node, so this pointer is its way
    // back to the watchdog. It holds the object's address, which must therefore stay the same
    // while the timer is armed.
    timer_.owner = this;
    timer_.onExpiry = [](runtime::TimerNode& node) {
        Watchdog& self = *static_cast<Timer&>(node).owner;
        self.expired_ = true;
        self.loop_.stop();
    };
    loop.startTimer(timer_, limit);
}

namespace {

runtime::Task<void> runThenStop(runtime::Loop& loop, runtime::Task<void> task, bool& done) {
    co_await std::move(task);
    // Set before the stop, so that run() returns to a caller that already sees the result.
    done = true;
    loop.stop();
}

}  // namespace

bool runUntilDone(runtime::Loop& loop, runtime::Task<void> task, runtime::Loop::Clock::duration limit) {
    bool done = false;
    Watchdog watchdog(loop, limit);
    runtime::spawn(loop, runThenStop(loop, std::move(task), done));
    loop.run();
    // A test asked to run on io_uring must have, wherever the kernel offers it.
    if (testBackend() == runtime::Backend::IoUring && runtime::ioUringUsable()) {
        EXPECT_EQ(loop.backend(), runtime::Backend::IoUring);
    }
    return done;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

runtime::Socket listenOnLoopback(runtime::Loop& loop, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    // Port 0 lets the kernel choose a free port; getsockname() below then overwrites `addr` with
    // the chosen one.
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    std::error_code ec;
    runtime::Socket listener = runtime::Socket::adopt(loop, fd, ec);
    EXPECT_FALSE(ec) << ec.message();
    return listener;
}

runtime::Task<Connection> connectPair(runtime::Loop& loop) {
    std::uint16_t port = 0;
    runtime::Socket listener = listenOnLoopback(loop, port);
    const sockaddr_in addr = loopback(port);
    // The backlog holds the connection until it is accepted, so connecting first needs no second task.
    std::error_code openError;
    runtime::Socket client = runtime::Socket::open(loop, AF_INET, openError);
    EXPECT_FALSE(openError) << openError.message();
    const std::error_code connectError =
        co_await client.connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    EXPECT_FALSE(connectError) << connectError.message();
    auto [server, acceptError] = co_await listener.accept();
    EXPECT_FALSE(acceptError) << acceptError.message();
    co_return Connection{std::move(client), std::move(server)};
}

void resetConnection(runtime::Socket& socket) {
    // Lingering for zero seconds turns the close into a reset.
    const linger abort{1, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket.close();
}

// Byte i is (i + seed) mod 251: size 3 with seed 250 gives 250, 0, 1.
std::string pattern(std::size_t size, std::size_t seed) {
    std::string bytes(size, '\0');
    // 251 is prime, so the sequence does not line up with any power-of-two buffer size.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + seed) % 251);
    return bytes;
}

runtime::Task<std::error_code> receiveAll(runtime::Socket& socket, std::string& into, std::size_t size) {
    // `size` counts what `into` already holds, and a buffer is appended whole, so the result can
    // exceed it: 3 bytes held, 5 wanted and 4 received leave 7.
    while (into.size() < size) {
        auto [buffer, ec] = co_await socket.receive();
        if (ec) co_return ec;
        // The end of the stream is not an error here; a caller learns of it from `into` being
        // short.
        if (buffer.empty()) break;
        into.append(buffer.view());
    }
    co_return std::error_code{};
}

void sendRaw(const runtime::Socket& to, const std::string& bytes) {
    EXPECT_EQ(::send(to.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

runtime::Task<bool> seesEndWithin(runtime::Loop& loop, const runtime::Socket& at,
                                  std::chrono::milliseconds limit) {
    char byte;
    // Counts sleeps, not clock time: a limit of 2 ms gives three looks, and late wake-ups stretch
    // the total. A waiting byte is consumed and dropped, and a failed recv() just leads to the
    // next look.
    for (auto waited = std::chrono::milliseconds(0); waited <= limit; ++waited) {
        if (::recv(at.fd(), &byte, 1, MSG_DONTWAIT) == 0) co_return true;
        co_await runtime::sleepFor(loop, std::chrono::milliseconds(1));
    }
    co_return false;
}

// Taken by value so that the bytes `part` points to live in the coroutine's frame until the send
// completes.
runtime::Task<std::error_code> sendText(runtime::Socket& to, std::string text) {
    const iovec part{text.data(), text.size()};
    const runtime::IoResult sent = co_await to.send({&part, 1});
    co_return sent.ec;
}

}  // namespace runtime_test
