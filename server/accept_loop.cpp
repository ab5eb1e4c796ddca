#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "errors/sys_text.hpp"
#include "http/host_port.hpp"
#include "logging/logger.hpp"
#include "server/connection.hpp"
#include "server/serve.hpp"
#include "server/watchdog.hpp"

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
        case EINTR:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNRESET:
        case ECONNABORTED:
        case EAGAIN:
        case ETIMEDOUT:
        case EPROTO:
        case EPERM:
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
    const std::string cause =
        ec.category() == asio::system_category() ? errors::sysText(ec.value()) : ec.message();
    return "accept tcp " + http::hostPortText(local.address().to_string(), local.port()) +
           ": accept4: " + cause;
}

// The event loops, one per core, each run by one thread of its own. A connection lives on the loop
// it was handed to, and so does every exchange it carries: nothing on the request path crosses
// threads, and no strand is needed, as one thread runs everything of a loop.
class Loops {
  public:
    explicit Loops(unsigned count) {
        for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
    }
    asio::io_context& first() { return *loops_.front(); }
    std::vector<asio::io_context*> all() const {
        std::vector<asio::io_context*> all;
        for (const auto& loop : loops_) all.push_back(loop.get());
        return all;
    }
    // Accepted connections are spread over the loops in turn.
    asio::io_context& next() { return *loops_[next_++ % loops_.size()]; }
    void stop() {
        for (auto& loop : loops_) loop->stop();
    }
    void run() {
        std::vector<std::thread> threads;
        for (size_t i = 1; i < loops_.size(); ++i) {
            threads.emplace_back([this, i] {
                auto keep = asio::make_work_guard(*loops_[i]);
                loops_[i]->run();
            });
        }
        loops_.front()->run();
        stop();
        for (auto& t : threads) t.join();
    }

  private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    size_t next_ = 0;  // used by the accept loop only
};

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, const Handler& handler,
                                 std::string& fatal, Loops& loops) {
    milliseconds delay{0};
    for (;;) {
        asio::io_context& home = loops.next();
        auto [ec, accepted] = co_await acceptor.async_accept(home, nothrow);
        if (ec) {
            if (!isTemporary(ec)) {
                fatal = describeAccept(acceptor, ec);
                loops.stop();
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
        asio::ip::tcp::socket socket(std::move(accepted));  // belongs to its loop
        tuneAccepted(socket);
        // Everything done with the socket from here on is done by its own loop's thread (at once when
        // that is this one).
        asio::dispatch(home, [socket = std::move(socket), &handler]() mutable {
            serveConnection(std::move(socket), handler);
        });
    }
}

// One loop per CPU this process may run on, which is fewer than the machine's when it is pinned: two
// loops taking turns on one CPU only add thread switches and hand connections between each other.
unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::string serve(int listenFd, Handler handler, Supervision supervision) {
    Loops loops(usableCpus());
    std::error_code ec;
    asio::ip::tcp::acceptor acceptor(loops.first());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
    const auto protocol = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    acceptor.assign(protocol, listenFd, ec);
    if (ec) return "listen tcp: " + ec.message();

    std::string fatal;
    asio::co_spawn(loops.first(), acceptLoop(acceptor, handler, fatal, loops), asio::detached);
    if (supervision.watchdog.count() > 0) {
        watchLoops(loops.all(), supervision.watchdog, std::move(supervision.alive));
    }
    // Run by the first loop once run() has started them all; the port has been open since before.
    if (supervision.ready) asio::post(loops.first(), std::move(supervision.ready));
    loops.run();
    return fatal;
}

}  // namespace server
