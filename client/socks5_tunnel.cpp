#include "client/socks5_tunnel.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>

#include "client/ip_literal.hpp"
#include "errors/op_error.hpp"
#include "http/host_port.hpp"
#include "runtime/sleep.hpp"

namespace client {

namespace {

using Clock = runtime::Loop::Clock;
using runtime::IoResult;
using runtime::Side;
using runtime::Task;

constexpr std::uint8_t socksVersion = 5;
constexpr std::uint8_t methodNone = 0x00;
constexpr std::uint8_t methodUserPassword = 0x02;
constexpr std::uint8_t methodNoneAcceptable = 0xff;
constexpr std::uint8_t commandConnect = 1;
constexpr std::uint8_t addressIPv4 = 1;
constexpr std::uint8_t addressName = 3;
constexpr std::uint8_t addressIPv6 = 4;
constexpr std::uint8_t userPasswordVersion = 1;  // RFC 1929's own version, not the protocol's
constexpr std::size_t maxField = 255;            // every variable field carries a one-byte length

// The REP field of a reply, RFC 1928 section 6.
std::string replyText(std::uint8_t code) {
    switch (code) {
        case 1:
            return "general server failure";
        case 2:
            return "connection not allowed by ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "ttl expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown reply code " + std::to_string(code);
    }
}

// "socks5: STEP: CAUSE", or "socks5: DETAIL" where the proxy's answer, not an error code, says why.
std::string failure(std::string step, std::error_code cause, std::string detail = {}) {
    return errors::describe({"socks5", {}, {}, std::move(step), cause, std::move(detail)});
}
std::string failure(std::string detail) {
    return failure({}, {}, std::move(detail));
}

void appendField(std::string& out, std::string_view field) {
    out.push_back(static_cast<char>(field.size()));
    out.append(field);
}

// The CONNECT request of RFC 1928 section 4. An IP literal goes as an address; anything else as a name,
// never resolved here, since the point of handing over a name is that the proxy's view of the network
// decides what it means. Empty when the name cannot be carried.
std::string connectRequest(std::string_view host, std::uint16_t port) {
    std::string request{static_cast<char>(socksVersion), static_cast<char>(commandConnect), 0};
    if (const std::optional<IpLiteral> ip = parseIpLiteral(host)) {
        // A zone, if any, means something only on this machine, so only the address itself goes over.
        request.push_back(static_cast<char>(ip->size == 4 ? addressIPv4 : addressIPv6));
        request.append(ip->bytes.begin(), ip->bytes.begin() + static_cast<std::ptrdiff_t>(ip->size));
    } else {
        if (host.empty() || host.size() > maxField) return {};
        request.push_back(static_cast<char>(addressName));
        appendField(request, host);
    }
    request.push_back(static_cast<char>(port >> 8));
    request.push_back(static_cast<char>(port & 0xff));
    return request;
}

// A deadline already past still lets an operation that can complete at once do so, as the timer
// fires only once the loop waits.
Clock::duration remaining(Clock::time_point deadline) {
    return std::max(deadline - Clock::now(), Clock::duration::zero());
}

// One exchange step: sends `message` (skipped when empty) and receives exactly `answer.size()` bytes,
// never more, so that what follows stays in the socket for the tunnel. Each side is bounded by what
// remains until the deadline; a step cut short leaves the socket unfit for use, which is fine: the
// caller drops a connection whose handshake failed.
Task<std::string> exchange(runtime::Socket& socket, std::string_view message, std::span<std::uint8_t> answer,
                           Clock::time_point deadline) {
    if (!message.empty()) {
        runtime::Deadline limit(socket.loop(), remaining(deadline), socket, Side::Write);
        const iovec part{const_cast<char*>(message.data()), message.size()};
        const IoResult wrote = co_await socket.send({&part, 1});
        if (limit.fired()) co_return failure("write", errors::Cause::timeout);
        if (wrote.ec) co_return failure("write", wrote.ec);
    }
    runtime::Deadline limit(socket.loop(), remaining(deadline), socket, Side::Read);
    for (std::size_t got = 0; got < answer.size();) {
        const IoResult read = co_await socket.receive(
            std::span(reinterpret_cast<char*>(answer.data()) + got, answer.size() - got));
        if (limit.fired()) co_return failure("read", errors::Cause::timeout);
        if (read.ec) co_return failure("read", read.ec);
        if (read.bytes == 0) co_return failure("read", errors::Cause::closedByProxy);
        got += read.bytes;
    }
    co_return std::string();
}

std::string unexpectedVersion(std::uint8_t version) {
    return failure("unexpected protocol version " + std::to_string(version));
}

}  // namespace

Task<std::string> openSocks5Tunnel(runtime::Socket& socket, std::string_view host, std::uint16_t port,
                                   std::string_view user, std::string_view password, bool withAuth,
                                   Clock::time_point deadline) {
    // Everything is checked before the first byte goes out, so that a request which cannot be made
    // costs the proxy nothing.
    const std::string request = connectRequest(host, port);
    if (request.empty()) co_return failure("host name must be 1 to 255 bytes long");
    if (withAuth && (user.size() > maxField || password.size() > maxField)) {
        co_return failure("user name and password must be at most 255 bytes long");
    }

    // With credentials, "none" is still offered: a proxy that needs none may pick it, and then the
    // credentials never travel, in the clear as RFC 1929 sends them.
    std::string greeting{static_cast<char>(socksVersion), 1, static_cast<char>(methodNone)};
    if (withAuth) {
        greeting[1] = 2;
        greeting.push_back(static_cast<char>(methodUserPassword));
    }
    std::array<std::uint8_t, 2> choice{};
    const std::string greetingFailure = co_await exchange(socket, greeting, choice, deadline);
    if (!greetingFailure.empty()) co_return greetingFailure;
    if (choice[0] != socksVersion) co_return unexpectedVersion(choice[0]);
    if (choice[1] == methodNoneAcceptable) co_return failure("no acceptable authentication method");
    if (choice[1] == methodUserPassword && withAuth) {
        std::string login{static_cast<char>(userPasswordVersion)};
        appendField(login, user);
        appendField(login, password);
        std::array<std::uint8_t, 2> verdict{};
        const std::string loginFailure = co_await exchange(socket, login, verdict, deadline);
        if (!loginFailure.empty()) co_return loginFailure;
        // Only the status matters: some proxies answer with their own version byte in place of RFC
        // 1929's, and nothing is gained by refusing a login they granted.
        if (verdict[1] != 0) co_return failure("authentication failed");
    } else if (choice[1] != methodNone) {
        co_return failure("proxy chose authentication method " + std::to_string(choice[1]) +
                          ", which was not offered");
    }

    // VER REP RSV ATYP, then BND.ADDR and BND.PORT, whose length ATYP gives.
    std::array<std::uint8_t, 4> reply{};
    const std::string requestFailure = co_await exchange(socket, request, reply, deadline);
    if (!requestFailure.empty()) co_return requestFailure;
    if (reply[0] != socksVersion) co_return unexpectedVersion(reply[0]);
    if (reply[1] != 0) {
        co_return failure("connect " + http::hostPortText(host, port), {}, replyText(reply[1]));
    }
    std::size_t boundLength = 0;
    switch (reply[3]) {
        case addressIPv4:
            boundLength = 4;
            break;
        case addressIPv6:
            boundLength = 16;
            break;
        case addressName: {
            std::array<std::uint8_t, 1> length{};
            const std::string lengthFailure = co_await exchange(socket, {}, length, deadline);
            if (!lengthFailure.empty()) co_return lengthFailure;
            boundLength = length[0];
            break;
        }
        default:
            co_return failure("unknown address type " + std::to_string(reply[3]) + " in reply");
    }
    // The bound address is of no use here, but it must leave the stream before the target's bytes.
    std::array<std::uint8_t, maxField + 2> bound{};
    const std::string boundFailure =
        co_await exchange(socket, {}, std::span(bound.data(), boundLength + 2), deadline);
    co_return boundFailure;
}

}  // namespace client
