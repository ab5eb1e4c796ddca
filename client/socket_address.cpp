/*
 * Converts between address text and the socket address structures the system calls take, without
 * asking a name server. Parsing and the wildcard address both build their result through fromV4()
 * and fromV6(), which keep family, port byte order and length consistent. Parsing and printing
 * share one test for whether an IPv6 zone may be an interface name, so a printed zone reads back
 * by the same rule.
 */
#include "client/socket_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "http/host_port.hpp"

namespace client {

namespace {

// The scopes in which a zone names an interface: link-local unicast (fe80::/10) and link-local
// multicast (ffX2::/16).
bool isLinkLocal(const in6_addr& address) {
    const unsigned char* b = address.s6_addr;
    // The mask 0xc0 keeps the top two bits of the second byte, so fe80 to febf match and fec0 does
    // not. For multicast only the low four bits count: ff02 and ff12 both match.
    return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && (b[1] & 0x0f) == 0x02);
}

SocketAddress fromV4(const in_addr& address, unsigned short port) {
    SocketAddress out;
    auto& sin = reinterpret_cast<sockaddr_in&>(out.storage);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = address;
    out.length = sizeof(sockaddr_in);
    return out;
}

SocketAddress fromV6(const in6_addr& address, std::uint32_t scope, unsigned short port) {
    SocketAddress out;
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(out.storage);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = address;
    // Kept in host byte order, unlike the port.
    sin6.sin6_scope_id = scope;
    out.length = sizeof(sockaddr_in6);
    return out;
}

// What follows the "%": an interface's index where the zone can name one, else the zone's leading
// digits as a number (0 for none), as atoi(3) reads them.
std::uint32_t zoneScope(const in6_addr& address, const char* zone) {
    unsigned long scope = 0;
    if (isLinkLocal(address)) scope = ::if_nametoindex(zone);
    // "12ab" gives 12 and "eth0" gives 0. An interface name unknown to the system ends up here
    // too.
    if (scope == 0) scope = static_cast<unsigned long>(static_cast<int>(std::strtol(zone, nullptr, 10)));
    return static_cast<std::uint32_t>(scope);
}

}  // namespace

std::optional<SocketAddress> addressFromLiteral(std::string_view host, unsigned short port) {
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text(host);
    const std::size_t percent = text.find('%');
    const std::string address = text.substr(0, percent);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        const std::uint32_t scope =
            percent == std::string::npos ? 0 : zoneScope(v6, text.c_str() + percent + 1);
        return fromV6(v6, scope, port);
    }
    // The zone belongs to IPv6 alone: "127.0.0.1%1" is no address.
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return fromV4(v4, port);
    return std::nullopt;
}

SocketAddress unspecifiedAddress(int family, unsigned short port) {
    if (family == AF_INET6) return fromV6(in6addr_any, 0, port);
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    return fromV4(any, port);
}

std::string addressText(const SocketAddress& address) {
    // Room for the address, "%", and an interface name with its NUL; a 32-bit scope has at most
    // ten digits and fits in the name's place.
    char text[INET6_ADDRSTRLEN + 1 + IF_NAMESIZE + 1] = {};
    if (address.family() == AF_INET6) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
        ::inet_ntop(AF_INET6, &sin6.sin6_addr, text, INET6_ADDRSTRLEN);
        if (sin6.sin6_scope_id != 0) {
            char* zone = text + std::strlen(text);
            *zone++ = '%';
            // Digits also serve when the index no longer has an interface.
            if (!isLinkLocal(sin6.sin6_addr) || !::if_indextoname(sin6.sin6_scope_id, zone)) {
                std::strcpy(zone, std::to_string(sin6.sin6_scope_id).c_str());
            }
        }
        return http::hostPortText(text, ntohs(sin6.sin6_port));
    }
    const auto& sin = reinterpret_cast<const sockaddr_in&>(address.storage);
    ::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    return http::hostPortText(text, ntohs(sin.sin_port));
}

}  // namespace client
