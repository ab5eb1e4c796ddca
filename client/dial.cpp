#include "client/dial.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

#include "errors/op_error.hpp"
#include "http/host_port.hpp"

namespace client {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// The head start of the first address family (RFC 8305's connection attempt delay): long enough that a
// working first family usually wins alone, short enough that a broken one (IPv6 routed into a void,
// say) costs little.
constexpr auto fallbackDelay = std::chrono::milliseconds(300);
// However many addresses share the time left, each keeps enough for a handshake over a slow link.
constexpr auto minAttemptTime = std::chrono::seconds(2);
// An upstream that vanished while its pooled connection sat idle is found by the first probe after 30 s
// of silence, and the probes go on every 30 s.
constexpr int keepAliveSeconds = 30;

struct Target {
    tcp::endpoint endpoint;
    std::string address;  // as descriptions name it: "127.0.0.1:81", "[::1]:81", ":80"
};

errors::OpError failure(std::string address, std::string step, std::error_code cause) {
    return {"dial", "tcp", std::move(address), std::move(step), cause, {}};
}

// Whether an interface other than the loopback is up with an address. Without one no name server can
// be asked, so a lookup that failed "for now" will never find the name either.
bool hasNetwork() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return true;
    bool found = false;
    for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
        found = i->ifa_addr && (i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK) &&
                (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6);
    }
    ::freeifaddrs(list);
    return found;
}

std::error_code lookupCause(const std::error_code& ec) {
    if (ec == asio::error::host_not_found || ec == asio::error::no_data) return errors::Cause::noSuchHost;
    if (ec == asio::error::host_not_found_try_again) {
        return hasNetwork() ? errors::Cause::lookupTemporary : errors::Cause::noSuchHost;
    }
    if (ec == asio::error::no_recovery) return errors::Cause::lookupNonRecoverable;
    return ec;
}

struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    bool answered = false;
    std::error_code error;
    tcp::resolver::results_type results;
};

struct Resolved {
    std::vector<tcp::endpoint> endpoints;
    std::error_code cause;  // empty on success
};

// getaddrinfo(3) blocks, so asio runs it on a thread of its own, where a lookup once started cannot be
// stopped. To keep the deadline anyway, the dial sleeps on a timer that the answer cuts short; an answer
// that comes after the deadline lands in the shared Lookup, which by then nobody reads.
asio::awaitable<Resolved> resolve(std::string host, std::string port, Clock::time_point deadline) {
    if (host.find('\0') != std::string::npos) co_return Resolved{{}, errors::Cause::noSuchHost};
    if (Clock::now() >= deadline) co_return Resolved{{}, errors::Cause::timeout};
    const auto strand = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(strand);
    lookup->wake.expires_at(deadline);
    tcp::resolver resolver(strand);
    // Not AI_ADDRCONFIG (asio's default): it counts no loopback address as configured, so it would
    // hide ::1 of "localhost" on a host whose other interfaces have only IPv4. An address of a family
    // that cannot be used fails its attempt at once and the other family carries on.
    resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                           [lookup](const std::error_code& ec, tcp::resolver::results_type results) {
                               lookup->answered = true;
                               lookup->error = ec;
                               lookup->results = std::move(results);
                               lookup->wake.cancel();
                           });
    co_await lookup->wake.async_wait(nothrow);  // the answer cuts it short
    if (!lookup->answered) co_return Resolved{{}, errors::Cause::timeout};
    if (lookup->error) co_return Resolved{{}, lookupCause(lookup->error)};
    Resolved resolved;
    for (const auto& entry : lookup->results) resolved.endpoints.push_back(entry.endpoint());
    if (resolved.endpoints.empty()) resolved.cause = errors::Cause::noSuchHost;
    co_return resolved;
}

// The addresses of one family, tried one after another.
struct Lane {
    std::vector<Target> targets;
    tcp::socket* connecting = nullptr;  // the attempt in flight, so that a winner elsewhere can end it
    std::optional<errors::OpError> firstError;
    bool finished = false;
};

// Shared by a dial and its two lanes. They all run on one strand, so nothing here needs a lock, and
// the lanes hold it until they end, which may be after the dial has returned.
struct Race {
    Race(const asio::any_io_executor& strand, asio::any_io_executor ioExecutor, Clock::time_point end)
        : io(std::move(ioExecutor)),
          deadline(end),
          changed(strand, Clock::time_point::max()),
          fallbackStart(strand, Clock::now() + fallbackDelay) {}

    bool over() const { return winner.has_value() || (lanes[0].finished && lanes[1].finished); }

    asio::any_io_executor io;  // the caller's, to which the sockets belong
    Clock::time_point deadline;
    asio::steady_timer changed;        // the dial sleeps on it; cancelled when a lane wins or finishes
    asio::steady_timer fallbackStart;  // the second lane waits on it; cut short when the first runs out
    Lane lanes[2];
    std::optional<tcp::socket> winner;  // stays engaged once set, even after the dial took the socket
    tcp::endpoint winnerEndpoint;
};

// Each address still to try gets an equal share of the time left, at least minAttemptTime, never past
// the deadline: one address that swallows packets must not use up the time of those behind it.
Clock::time_point attemptDeadline(Clock::time_point now, Clock::time_point deadline, size_t remaining) {
    const Clock::duration left = deadline - now;
    Clock::duration share = left / static_cast<Clock::rep>(remaining);
    if (share < minAttemptTime) share = std::min<Clock::duration>(left, minAttemptTime);
    return now + share;
}

// Starts the connect, waits until the socket is writable and reads how the connect ended. (Asio's own
// connect asks poll(2) once more whether the socket is writable, after the reactor has said so.)
asio::awaitable<std::tuple<std::error_code>> connectSocket(tcp::socket& socket,
                                                           const tcp::endpoint& endpoint) {
    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) co_return ec;
    const int fd = socket.native_handle();
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0)
        co_return std::error_code{};
    if (errno != EINPROGRESS && errno != EINTR) co_return std::error_code(errno, asio::system_category());
    auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, nothrow);
    if (waitError) co_return waitError;
    int soError = 0;
    socklen_t length = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
    co_return std::error_code(soError, asio::system_category());
}

// One connection attempt. Returns why it failed, or nothing when it won or another lane did.
asio::awaitable<std::optional<errors::OpError>> attempt(Race& race, Lane& lane, const Target& target,
                                                        size_t remaining) {
    const auto now = Clock::now();
    if (now >= race.deadline) co_return failure(target.address, {}, errors::Cause::timeout);
    tcp::socket socket(race.io);
    std::error_code ec;
    socket.open(target.endpoint.protocol(), ec);
    if (ec) co_return failure(target.address, "socket", ec);

    const auto strand = co_await asio::this_coro::executor;
    asio::steady_timer limit(strand, attemptDeadline(now, race.deadline, remaining));
    lane.connecting = &socket;
    auto connecting = connectSocket(socket, target.endpoint);
    auto expiring = limit.async_wait(nothrow);
    auto outcome = co_await (std::move(connecting) || std::move(expiring));
    lane.connecting = nullptr;
    if (race.winner) co_return std::nullopt;
    if (outcome.index() == 1) co_return failure(target.address, {}, errors::Cause::timeout);
    const auto [connectError] = std::get<0>(outcome);
    if (connectError) co_return failure(target.address, "connect", connectError);

    race.winner.emplace(std::move(socket));
    race.winnerEndpoint = target.endpoint;
    for (Lane& other : race.lanes) {
        // Closing ends the other lane's connect at once, with operation_aborted.
        if (other.connecting) other.connecting->close(ec);
    }
    race.fallbackStart.cancel();
    race.changed.cancel();
    co_return std::nullopt;
}

asio::awaitable<void> runLane(std::shared_ptr<Race> race, int index) {
    Lane& lane = race->lanes[index];
    if (index == 1 && !race->lanes[0].finished) {
        co_await race->fallbackStart.async_wait(nothrow);
    }
    for (size_t i = 0; i < lane.targets.size() && !race->winner; ++i) {
        std::optional<errors::OpError> failed =
            co_await attempt(*race, lane, lane.targets[i], lane.targets.size() - i);
        if (failed && !lane.firstError) lane.firstError = std::move(failed);
    }
    lane.finished = true;
    // With the first family out of addresses, waiting out the rest of its head start helps nobody.
    if (index == 0) race->fallbackStart.cancel();
    race->changed.cancel();
}

// Keep-alive finds a vanished upstream behind an idle pooled connection. NODELAY because a request is
// handed to the socket whole and then waits for its answer, which Nagle's algorithm would only delay.
// A failure here leaves a working connection with the system's defaults, no reason to drop it.
void tuneConnection(tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1, seconds = keepAliveSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// What the strand hands back: co_spawn needs a result it can default-construct.
struct Dialed {
    std::optional<tcp::socket> socket;
    std::string error;
    tcp::endpoint peer = {};
};

asio::awaitable<Dialed> dialOnStrand(asio::any_io_executor io, std::string host, std::string portText,
                                     Clock::time_point deadline) {
    // The deadline is the one way this ends early; a caller's cancellation would leave the lanes
    // running behind a dial that no longer waits for them.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    const auto port = parsePort(portText);
    if (!port) co_return Dialed{std::nullopt, invalidPortError(portText)};

    // A literal address never gets here: dialTcp dials it alone.
    std::vector<Target> targets;
    if (host.empty()) {
        // The unspecified address of either family, which the kernel connects to the local system.
        const std::string address = ":" + std::to_string(*port);
        targets.push_back({tcp::endpoint(asio::ip::address_v4::any(), *port), address});
        targets.push_back({tcp::endpoint(asio::ip::address_v6::any(), *port), address});
    } else {
        const Resolved resolved = co_await resolve(host, std::to_string(*port), deadline);
        if (resolved.cause) {
            co_return Dialed{std::nullopt, errors::describe(failure({}, "lookup " + host, resolved.cause))};
        }
        for (const auto& endpoint : resolved.endpoints)
            targets.push_back({endpoint, http::endpointText(endpoint)});
    }

    const auto strand = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(strand, io, deadline);
    const bool firstIsV6 = targets.front().endpoint.address().is_v6();
    for (Target& target : targets) {
        race->lanes[target.endpoint.address().is_v6() == firstIsV6 ? 0 : 1].targets.push_back(
            std::move(target));
    }
    for (int i = 0; i < 2; ++i) {
        if (race->lanes[i].targets.empty()) {
            race->lanes[i].finished = true;
        } else {
            asio::co_spawn(strand, runLane(race, i), asio::detached);
        }
    }
    while (!race->over()) {
        co_await race->changed.async_wait(nothrow);
    }

    if (race->winner) {
        tuneConnection(*race->winner);
        co_return Dialed{std::move(*race->winner), {}, race->winnerEndpoint};
    }
    // The first family's first failure says most about why the host could not be reached.
    const auto& failed = race->lanes[0].firstError ? race->lanes[0].firstError : race->lanes[1].firstError;
    co_return Dialed{std::nullopt, failed ? errors::describe(*failed) : std::string()};
}

// One address, nothing to race: the attempt runs on the caller's loop and has the whole time left.
asio::awaitable<DialResult> dialOne(tcp::endpoint endpoint, Clock::time_point deadline) {
    const auto io = co_await asio::this_coro::executor;
    const std::string address = http::endpointText(endpoint);
    tcp::socket socket(io);
    const auto failed = [&](std::string step, std::error_code cause) {
        return DialResult{tcp::socket(io), errors::describe(failure(address, std::move(step), cause))};
    };
    if (Clock::now() >= deadline) co_return failed({}, errors::Cause::timeout);
    std::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) co_return failed("socket", ec);
    asio::steady_timer limit(io, deadline);
    auto outcome = co_await (connectSocket(socket, endpoint) || limit.async_wait(nothrow));
    if (outcome.index() == 1) co_return failed({}, errors::Cause::timeout);
    const auto [connectError] = std::get<0>(outcome);
    if (connectError) co_return failed("connect", connectError);
    tuneConnection(socket);
    co_return DialResult{std::move(socket), {}, endpoint};
}

}  // namespace

std::optional<unsigned short> parsePort(std::string_view text) {
    if (text.empty()) return 80;
    unsigned long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<unsigned short>(value);
}

std::string invalidPortError(std::string_view port) {
    return errors::describe(failure({}, "address " + std::string(port), errors::Cause::invalidPort));
}

asio::awaitable<DialResult> dialTcp(std::string host, std::string port, Clock::time_point deadline) {
    std::error_code notLiteral;
    const auto literal = asio::ip::make_address(host, notLiteral);
    const auto number = parsePort(port);
    if (!notLiteral && number) co_return co_await dialOne(tcp::endpoint(literal, *number), deadline);
    const auto io = co_await asio::this_coro::executor;
    // One strand for the dial and its lanes, however many threads run the caller's executor.
    const auto strand = asio::make_strand(io);
    Dialed dialed = co_await asio::co_spawn(
        strand, dialOnStrand(io, std::move(host), std::move(port), deadline), asio::use_awaitable);
    if (!dialed.socket) co_return DialResult{tcp::socket(io), std::move(dialed.error)};
    co_return DialResult{std::move(*dialed.socket), {}, dialed.peer};
}

}  // namespace client
