#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "errors/sys_text.hpp"
#include "logging/logger.hpp"
#include "server/connection.hpp"
#include "server/serve.hpp"

namespace server {

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
using std::chrono::milliseconds;

// Keep-alive probes find clients that vanished without a word; the first after 15 s of silence,
// then every 15 s, the count left to the system.
constexpr int keepAliveSeconds = 15;
constexpr milliseconds firstRetryDelay{5};
constexpr milliseconds maxRetryDelay{1000};

void tuneAccepted(asio::ip::tcp::socket& s) {
    const int fd = s.native_handle();
    const int on = 1, secs = keepAliveSeconds;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Errors that come from a shortage or a single failed handshake and go away by themselves.
bool isTemporary(const std::error_code& ec) {
    if (ec.category() != asio::system_category()) return false;
    switch (ec.value()) {
        case EINTR: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNRESET:
        case ECONNABORTED: case EAGAIN: case ETIMEDOUT: case EPROTO: case EPERM:
            return true;
        default:
            return false;
    }
}

std::string formatDelay(milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

std::string describeAccept(const asio::ip::tcp::acceptor& acceptor, const std::error_code& ec) {
    std::error_code ignored;
    const auto local = acceptor.local_endpoint(ignored);
    std::string addr = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    const std::string cause = ec.category() == asio::system_category() ? errors::sysText(ec.value()) : ec.message();
    return "accept tcp " + addr + ":" + std::to_string(local.port()) + ": accept4: " + cause;
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, const Handler& handler, std::string& fatal,
                                 asio::io_context& io) {
    milliseconds delay{0};
    for (;;) {
        auto [ec, accepted] = co_await acceptor.async_accept(asio::make_strand(io), nothrow);
        if (ec) {
            if (!isTemporary(ec)) {
                fatal = describeAccept(acceptor, ec);
                io.stop();
                co_return;
            }
            delay = delay.count() == 0 ? firstRetryDelay : std::min(delay * 2, maxRetryDelay);
            logging::logLine("http: Accept error: " + describeAccept(acceptor, ec) + "; retrying in " +
                             formatDelay(delay));
            asio::steady_timer timer(acceptor.get_executor(), delay);
            co_await timer.async_wait(nothrow);
            continue;
        }
        delay = milliseconds{0};
        asio::ip::tcp::socket socket(std::move(accepted));  // keeps its strand as executor
        tuneAccepted(socket);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serveConnection(std::move(socket), handler), asio::detached);
    }
}

}  // namespace

std::string serve(int listenFd, Handler handler) {
    asio::io_context io;
    std::error_code ec;
    asio::ip::tcp::acceptor acceptor(io);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
    const auto protocol = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    acceptor.assign(protocol, listenFd, ec);
    if (ec) return "listen tcp: " + ec.message();

    std::string fatal;
    asio::co_spawn(io, acceptLoop(acceptor, handler, fatal, io), asio::detached);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& w : workers) w.join();
    return fatal;
}

}  // namespace server
