// The client side of a SOCKS version 5 handshake (RFC 1928, with RFC 1929's username and password), run
// on a runtime socket already connected to the proxy, which leaves that connection a tunnel to the
// target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/loop.hpp"
#include "runtime/socket.hpp"
#include "runtime/task.hpp"

namespace client {

// Asks the proxy at the other end of `socket` to connect to `host` and `port`. Returns an empty string
// once the tunnel stands (exactly the proxy's reply consumed, so the next byte read is the target's),
// else a description: "socks5: authentication failed", "socks5: unexpected protocol version 4",
// "socks5: connect ostrel.test:81: connection refused". `host` goes over as it is written: an IPv4 or
// bracket-less IPv6 literal as an address, anything else as a name that only the proxy resolves.
// The user and password are offered only when `withAuth`, and no description ever holds either.
// Nothing goes on past `deadline`, the one limit of the dial before it: a step still waiting then fails
// with the dial's own cause, "socks5: read: i/o timeout".
// The views must outlive the handshake, as they do when it is awaited at once.
runtime::Task<std::string> openSocks5Tunnel(runtime::Socket& socket, std::string_view host,
                                            std::uint16_t port, std::string_view user,
                                            std::string_view password, bool withAuth,
                                            runtime::Loop::Clock::time_point deadline);

}  // namespace client
