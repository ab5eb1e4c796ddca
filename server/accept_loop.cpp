#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "errors/op_error.hpp"
#include "http/host_port.hpp"
#include "logging/logger.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"
#include "server/connection.hpp"
#include "server/serve.hpp"
#include "server/watchdog.hpp"

namespace server {

namespace {

using std::chrono::milliseconds;

// Keep-alive probes find clients that vanished without a word; the first after 15 s of silence,
// then every 15 s, the count left to the system.
constexpr int keepAliveSeconds = 15;
constexpr milliseconds firstRetryDelay{5};
constexpr milliseconds maxRetryDelay{1000};

void tuneAccepted(int fd) {
    const int on = 1, secs = keepAliveSeconds;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Errors that come from a shortage or a single failed handshake and go away by themselves.
bool isTemporary(const std::error_code& ec) {
    if (ec.category() != std::system_category()) return false;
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

// The listening socket's own address, as the accept error names it: "[::]:8080".
std::string localAddress(int listenFd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET6) {
            const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
            ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
            port = ntohs(a.sin6_port);
        } else if (ss.ss_family == AF_INET) {
            const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
            ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            port = ntohs(a.sin_port);
        }
    }
    return http::hostPortText(text, port);
}

std::string describeAccept(int listenFd, const std::error_code& ec) {
    return errors::describe({"accept", "tcp", localAddress(listenFd), "accept4", ec, {}});
}

// The event loops, one per core, each run by one thread of its own. A connection lives on the loop
// it was handed to, and so does every exchange it carries: nothing on the request path crosses
// threads, as one thread runs everything of a loop.
class Loops {
  public:
    // Empty when a loop cannot be had; `ec` says why.
    Loops(unsigned count, std::error_code& ec) {
        for (unsigned i = 0; i < count; ++i) {
            auto loop = runtime::Loop::create(ec);
            if (!loop) return;
            loops_.push_back(std::move(loop));
        }
    }
    runtime::Loop& first() { return *loops_.front(); }
    std::vector<runtime::Loop*> all() const {
        std::vector<runtime::Loop*> all;
        for (const auto& loop : loops_) all.push_back(loop.get());
        return all;
    }
    // Accepted connections are spread over the loops in turn.
    runtime::Loop& next() { return *loops_[next_++ % loops_.size()]; }
    void stop() {
        for (auto& loop : loops_) loop->stop();
    }
    void run() {
        std::vector<std::thread> threads;
        for (size_t i = 1; i < loops_.size(); ++i)
            threads.emplace_back([this, i] { runHoldingLines(*loops_[i]); });
        runHoldingLines(*loops_.front());
        stop();
        for (auto& t : threads) t.join();
    }

  private:
    // A loop's thread holds its log lines while it works and writes them when the loop is about to
    // wait: the lines of a turn go out together. Once the loop is done, the thread's lines (the fatal
    // one on the first) go out at once again.
    static void runHoldingLines(runtime::Loop& loop) {
        logging::HeldLines held;
        loop.setFlush([](void*) noexcept { logging::HeldLines::flush(); }, nullptr);
        loop.run();
    }

    std::vector<std::unique_ptr<runtime::Loop>> loops_;
    size_t next_ = 0;  // used by the accept loop only
};

// On the loop that is to serve the connection: its one registration, with that loop alone.
void serveAccepted(runtime::Loop& loop, int fd, const Handler& handler) {
    std::error_code ec;
    runtime::Socket socket = runtime::Socket::adoptAccepted(loop, fd, ec);
    if (ec) return;
    startConnection(std::move(socket), handler);
}

runtime::Task<void> acceptLoop(runtime::Socket& listener, const Handler& handler, std::string& fatal,
                               Loops& loops) {
    milliseconds delay{0};
    for (;;) {
        runtime::Loop& home = loops.next();
        const runtime::AcceptedDescriptor accepted = co_await listener.acceptDescriptor();
        if (const std::error_code ec = accepted.ec) {
            if (!isTemporary(ec)) {
                fatal = describeAccept(listener.fd(), ec);
                loops.stop();
                co_return;
            }
            delay = delay.count() == 0 ? firstRetryDelay : std::min(delay * 2, maxRetryDelay);
            logging::logLine("http: Accept error: " + describeAccept(listener.fd(), ec) + "; retrying in " +
                             formatDelay(delay));
            co_await runtime::sleepFor(listener.loop(), delay);
            continue;
        }
        delay = milliseconds{0};
        tuneAccepted(accepted.fd);
        // Everything done with the socket from here on is done by its own loop's thread (at once when
        // that is this one).
        if (&home == &listener.loop()) {
            serveAccepted(home, accepted.fd, handler);
        } else {
            home.post([&home, fd = accepted.fd, &handler] { serveAccepted(home, fd, handler); });
        }
        // One connection per turn of the loop: the work of the connections already accepted (their
        // upstream exchanges among it) goes first. Accepting all that waits at once would, when
        // descriptors run short, take every one left before an upstream connection could.
        co_await listener.loop().yield();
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
    std::error_code ec;
    Loops loops(usableCpus(), ec);
    if (ec) return "listen tcp: " + ec.message();
    runtime::Socket listener = runtime::Socket::adopt(loops.first(), listenFd, ec);
    if (ec) return "listen tcp: " + ec.message();

    std::string fatal;
    runtime::spawn(loops.first(), acceptLoop(listener, handler, fatal, loops));
    if (supervision.watchdog.count() > 0) {
        watchLoops(loops.all(), supervision.watchdog, std::move(supervision.alive));
    }
    // Run by the first loop once run() has started them all; the port has been open since before.
    if (supervision.ready) loops.first().post(std::move(supervision.ready));
    loops.run();
    return fatal;
}

}  // namespace server
