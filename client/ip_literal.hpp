// An IP address written as text, as a proxy's host or a tunnel's target may be: the bytes it stands for,
// so that a certificate check or a SOCKS request can carry the address itself rather than its text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace client {

struct IpLiteral {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size = 0;  // 4 for IPv4, 16 for IPv6
};

// A dotted IPv4 address or a bracket-less IPv6 one, else nothing. An IPv6 zone ("fe80::1%eth0") means
// something only on this machine, so it is checked for presence and left out of the bytes. An IPv4
// address mapped into IPv6 stays IPv6, as written.
std::optional<IpLiteral> parseIpLiteral(std::string_view text);

}  // namespace client
