/*
 * Opens a TCP socket on all local addresses and returns either its descriptor or a text naming the
 * step that failed. The socket is created first, its options are set before bind, and listen comes
 * last. A failure after creation closes the descriptor, so the caller owns one only on success.
 */
#include "server/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "errors/op_error.hpp"

namespace server {

namespace {

ListenResult failure(const std::string& address, std::string step, std::error_code cause) {
    return ListenResult{-1, errors::describe({"listen", "tcp", address, std::move(step), cause, {}})};
}

std::error_code errnoCode(int err) {
    return {err, std::system_category()};
}

// A dual-stack IPv6 socket serves both families on one port; where the kernel has no IPv6 we fall back
// to IPv4 alone rather than fail.
int openSocket(int& family) {
    // Tells the caller which kind of address to bind, since the fallback changes it.
    family = AF_INET6;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Only an unsupported family leads to IPv4; another error, such as running out of descriptors,
    // returns -1 with errno intact for the caller.
    if (fd >= 0 || (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT)) return fd;
    family = AF_INET;
    return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

}  // namespace

ListenResult openListener(std::int64_t port) {
    const std::string address = ":" + std::to_string(port);
    // Checked before the casts to 16 bits below, which would quietly turn 73616 into 8080.
    if (port < 0 || port > 65535) {
        return failure(address, "address " + std::to_string(port), errors::Cause::invalidPort);
    }
    int family = 0;
    const int fd = openSocket(family);
    if (fd < 0) return failure(address, "socket", errnoCode(errno));

    const int on = 1, off = 0;
    // Lets a restarted service bind while connections of its predecessor sit in TIME_WAIT.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    // With IPV6_V6ONLY off, whatever the system default, IPv4 clients arrive here as mapped
    // addresses.
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_any;
        sa.sin6_port = htons(static_cast<std::uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
        // Copied first, as close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return failure(address, "bind", errnoCode(err));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(fd);
        return failure(address, "listen", errnoCode(err));
    }
    return ListenResult{fd, {}};
}

}  // namespace server
