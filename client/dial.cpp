#include "client/dial.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "client/dial_race.hpp"
#include "client/resolver.hpp"
#include "client/socket_address.hpp"
#include "errors/op_error.hpp"

namespace client {

namespace {

using Clock = runtime::Loop::Clock;
using runtime::Task;

// An upstream that vanished while its pooled connection sat idle is found by the first probe after 30 s
// of silence, and the probes go on every 30 s.
constexpr int keepAliveSeconds = 30;

DialResult failed(const errors::OpError& error) {
    DialResult result;
    result.error = errors::describe(error);
    return result;
}

std::error_code systemError(int value) {
    return {value, std::system_category()};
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

// Why a lookup found nothing to connect to, or nothing when it found addresses. The resolver's own
// codes become ours where we have one; those that stand for a system error read as that error.
std::optional<errors::OpError> lookupFailure(const std::string& host, const LookupAnswer& answer) {
    const auto because = [&](std::error_code cause, std::string detail = {}) {
        return dialFailure({}, "lookup " + host, cause, std::move(detail));
    };
    switch (answer.status) {
        case 0:
            break;
        case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return because(errors::Cause::noSuchHost);
        case EAI_AGAIN:
            return because(hasNetwork() ? errors::Cause::lookupTemporary : errors::Cause::noSuchHost);
        case EAI_FAIL:
            return because(errors::Cause::lookupNonRecoverable);
        case EAI_BADFLAGS:
            return because(systemError(EINVAL));
        case EAI_FAMILY:
            return because(systemError(EAFNOSUPPORT));
        case EAI_MEMORY:
            return because(systemError(ENOMEM));
        case EAI_SERVICE:
            return because({}, "Service not found");
        case EAI_SOCKTYPE:
            return because({}, "Socket type not supported");
        default:
            // EAI_SYSTEM and whatever else: the errno the resolver left. Without one, the lookup
            // simply gave no address.
            if (answer.systemError != 0) return because(systemError(answer.systemError));
            break;
    }
    if (answer.addresses.empty()) return because(errors::Cause::noSuchHost);
    return std::nullopt;
}

struct Resolved {
    std::vector<DialTarget> targets;
    std::optional<errors::OpError> failure;
};

// The resolver cannot be stopped once asked, so a lookup that outlasts the deadline is left to finish
// on its own, its answer dropped.
Task<Resolved> resolve(runtime::Loop& loop, std::string host, unsigned short port,
                       Clock::time_point deadline) {
    Resolved resolved;
    if (host.find('\0') != std::string::npos) {
        resolved.failure = dialFailure({}, "lookup " + host, errors::Cause::noSuchHost);
        co_return resolved;
    }
    if (Clock::now() < deadline) {
        if (std::optional<LookupAnswer> answer =
                co_await lookUp(loop, host, std::to_string(port), deadline)) {
            resolved.failure = lookupFailure(host, *answer);
            if (!resolved.failure) {
                for (const SocketAddress& address : answer->addresses) {
                    resolved.targets.push_back({address, addressText(address)});
                }
            }
            co_return resolved;
        }
    }
    resolved.failure = dialFailure({}, "lookup " + host, errors::Cause::timeout);
    co_return resolved;
}

// Keep-alive finds a vanished upstream behind an idle pooled connection. NODELAY because a request is
// handed to the socket whole and then waits for its answer, which Nagle's algorithm would only delay.
// A failure here leaves a working connection with the system's defaults, no reason to drop it.
DialResult connected(runtime::Socket socket, const SocketAddress& peer) {
    const int fd = socket.fd();
    const int on = 1, seconds = keepAliveSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    DialResult result;
    result.socket = std::move(socket);
    std::memcpy(&result.peer, &peer.storage, sizeof result.peer);
    result.peerLength = peer.length;
    return result;
}

// One address, nothing to race: the attempt has the whole time left.
Task<DialResult> dialOne(runtime::Loop& loop, SocketAddress address, Clock::time_point deadline) {
    DialTarget target{address, addressText(address)};
    Attempt tried = co_await connectOnce(loop, std::move(target), deadline);
    if (tried.failure) co_return failed(*tried.failure);
    co_return connected(std::move(tried.socket), address);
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
    return errors::describe(dialFailure({}, "address " + std::string(port), errors::Cause::invalidPort));
}

Task<DialResult> dialTcp(std::string host, std::string portText, Clock::time_point deadline) {
    runtime::Loop& loop = *runtime::Loop::current();
    const std::optional<unsigned short> port = parsePort(portText);
    if (!port) co_return DialResult{{}, invalidPortError(portText)};
    if (const std::optional<SocketAddress> literal = addressFromLiteral(host, *port)) {
        co_return co_await dialOne(loop, *literal, deadline);
    }

    std::vector<DialTarget> targets;
    if (host.empty()) {
        // The unspecified address of either family, which the kernel connects to the local system.
        const std::string text = ":" + std::to_string(*port);
        targets.push_back({unspecifiedAddress(AF_INET, *port), text});
        targets.push_back({unspecifiedAddress(AF_INET6, *port), text});
    } else {
        Resolved resolved = co_await resolve(loop, std::move(host), *port, deadline);
        if (resolved.failure) co_return failed(*resolved.failure);
        targets = std::move(resolved.targets);
    }
    RaceOutcome outcome = co_await raceConnect(loop, std::move(targets), deadline);
    if (!outcome.socket.isOpen()) {
        co_return outcome.failure ? failed(*outcome.failure) : DialResult{};
    }
    co_return connected(std::move(outcome.socket), outcome.peer);
}

}  // namespace client
