/*
 * Copies the address part into a terminated buffer and has inet_pton read it as IPv4 first, then
 * as IPv6, rejecting what neither accepts.
 */
#include "client/ip_literal.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace client {

std::optional<IpLiteral> parseIpLiteral(std::string_view text) {
    const std::size_t percent = text.find('%');
    const std::string_view address = text.substr(0, percent);
    if (percent != std::string_view::npos && percent + 1 == text.size()) return std::nullopt;  // "::1%"
    // inet_pton wants a terminated string; no literal is longer than the longest IPv6 text.
    char buf[INET6_ADDRSTRLEN];
    if (address.size() >= sizeof buf) return std::nullopt;
    std::memcpy(buf, address.data(), address.size());
    buf[address.size()] = '\0';

    IpLiteral ip;
    if (percent == std::string_view::npos && ::inet_pton(AF_INET, buf, ip.bytes.data()) == 1) {
        ip.size = 4;
        return ip;
    }
    if (::inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
    ip.size = 16;
    return ip;
}

}  // namespace client
