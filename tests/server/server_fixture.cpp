/*
 * Serves real connections on a loop thread while the test thread talks to them through blocking
 * sockets. startServer() binds a loopback port and spawns the accept loop, which spawns one
 * tracked task per connection. TearDown() ends those tasks through the loop, waits for running_ to
 * reach zero, and only then stops the loop and joins the thread.
 */
#include "server_fixture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/spawn.hpp"

runtime::Task<size_t> readWholeBody(server::Request& r) {
    char buf[8192];
    size_t total = 0;
    for (;;) {
        auto [ec, n] = co_await r.body.read(buf, sizeof buf);
        if (ec || n == 0) co_return total;
        total += n;
    }
}

runtime::Task<void> ServerFixture::serveTracked(runtime::Socket socket) {
    // Taken before the move, as live_ needs the number after the socket has been handed over.
    const int fd = socket.fd();
    live_.insert(fd);
    co_await server::serveConnection(std::move(socket), handler_);
    live_.erase(fd);
    // Comes last, because at zero TearDown() goes on to stop the loop.
    --running_;
}

runtime::Task<void> ServerFixture::acceptAll() {
    for (;;) {
        auto [socket, ec] = co_await listener_.accept();
        // TearDown() counts on this: closing the listener has to make the pending accept fail.
        if (ec) break;
        ++connections_;
        // Counted before the spawn, so the total cannot reach zero while a connection is waiting
        // to start.
        ++running_;
        runtime::spawn(*loop_, serveTracked(std::move(socket)));
    }
    --running_;
}

void ServerFixture::startServer(server::Handler handler) {
    handler_ = [this, inner = std::move(handler)](server::ResponseWriter& w, server::Request& r) {
        ++handlerCalls_;
        return inner(w, r);
    };
    std::error_code ec;
    loop_ = runtime::Loop::create(ec);
    ASSERT_TRUE(loop_) << ec.message();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The port stays 0, so the kernel picks a free one and getsockname() below tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, SOMAXCONN), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    listener_ = runtime::Socket::adopt(*loop_, fd, ec);
    ASSERT_FALSE(ec) << ec.message();
    // One for the accept loop itself; with two connections open the count is 3.
    running_ = 1;
    runtime::spawn(*loop_, acceptAll());
    thread_ = std::thread([this] { loop_->run(); });
}

void ServerFixture::TearDown() {
    // No thread exists when a test never started the server or its setup failed early.
    if (!thread_.joinable()) return;
    // Every connection still open is ended from the client's side as the kernel sees it, so that its
    // task ends the usual way and leaves nothing behind; pauses still under way run out first.
    loop_->post([this] {
        listener_.close();
        for (const int fd : live_) ::shutdown(fd, SHUT_RDWR);
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running_.load() > 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(running_.load(), 0) << "connections still served at the end of the test";
    loop_->stop();
    thread_.join();
}

void ServerFixture::expectGracefulClose(int fd) {
    EXPECT_EQ(testnet::gracefulCloseFault(fd), "");
}

std::string ServerFixture::exchange(std::string_view request, std::chrono::milliseconds wait) {
    const int fd = connect();
    EXPECT_GE(fd, 0);
    // EXPECT_GE records the failure but does not return.
    if (fd < 0) return {};
    testnet::sendAll(fd, request);
    std::string answer = testnet::readUntilClose(fd, wait);
    ::close(fd);
    return answer;
}
