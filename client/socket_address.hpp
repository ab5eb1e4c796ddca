// A TCP peer as the system calls take it, and as error descriptions name it.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace client {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const noexcept { return storage.ss_family; }
    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

// `host` as an IPv4 address in dotted decimal or a bracket-less IPv6 one, with `port`; else nothing. An
// IPv6 address may carry a zone after "%": an interface name for a link-local address (a number when
// the system knows no such interface), a number for any other. The whole text counts: one holding a
// NUL byte is no address.
std::optional<SocketAddress> addressFromLiteral(std::string_view host, unsigned short port);

// The unspecified address of `family` (AF_INET or AF_INET6), which a connect takes for the local system.
SocketAddress unspecifiedAddress(int family, unsigned short port);

// "127.0.0.1:81", "[::1]:81", "[fe80::1%eth0]:81": a zone is named by its interface where it is a
// link-local one the system knows, by its number otherwise.
std::string addressText(const SocketAddress& address);

}  // namespace client
