#include "server_fixture.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace {

asio::awaitable<void> acceptAll(asio::ip::tcp::acceptor& acceptor, const server::Handler& handler,
                                std::atomic<int>& connections) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++connections;
        server::serveConnection(std::move(socket), handler);
    }
}

}  // namespace

asio::awaitable<size_t> readWholeBody(server::Request& r) {
    char buf[8192];
    size_t total = 0;
    for (;;) {
        auto [ec, n] = co_await r.body.read(buf, sizeof buf);
        if (ec || n == 0) co_return total;
        total += n;
    }
}

void ServerFixture::startServer(server::Handler handler) {
    handler_ = [this, inner = std::move(handler)](server::ResponseWriter& w, server::Request& r) {
        ++handlerCalls_;
        return inner(w, r);
    };
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, acceptAll(acceptor_, handler_, connections_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

void ServerFixture::TearDown() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

void ServerFixture::expectGracefulClose(int fd) {
    EXPECT_EQ(testnet::gracefulCloseFault(fd), "");
}

std::string ServerFixture::exchange(std::string_view request, std::chrono::milliseconds wait) {
    const int fd = connect();
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    testnet::sendAll(fd, request);
    std::string answer = testnet::readUntilClose(fd, wait);
    ::close(fd);
    return answer;
}
