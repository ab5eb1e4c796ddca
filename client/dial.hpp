// Opening a TCP connection to a host and port as a URL names them: name resolution, both address
// families raced, one deadline over all of it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace client {

struct DialResult {
    asio::ip::tcp::socket socket;  // connected, with keep-alive and TCP_NODELAY set, when error is empty
    // "dial tcp 127.0.0.1:81: connect: connection refused", "dial tcp: lookup NAME: no such host",
    // "dial tcp 192.0.2.1:80: i/o timeout"
    std::string error;
    asio::ip::tcp::endpoint peer = {};  // the address the socket is connected to
};

// `host` as the URL gives it: empty for the local system, an IPv4 or bracket-less IPv6 literal, or a
// name for the system resolver. `port` is decimal text, empty meaning 80. Names with several addresses
// are tried as RFC 8305 suggests: the family of the first address one address after another, the other
// family 300 ms later in parallel, the first connection made wins. Nothing goes on past `deadline`.
// Runs on the caller's executor, and the socket belongs to it.
// A URL's port as a number: decimal digits only, leading zeros allowed, at most 65535; empty is HTTP's
// default, 80.
std::optional<unsigned short> parsePort(std::string_view text);

// "dial tcp: address 70000: invalid port", for a port that parsePort() refuses.
std::string invalidPortError(std::string_view port);

asio::awaitable<DialResult> dialTcp(std::string host, std::string port,
                                    std::chrono::steady_clock::time_point deadline);

}  // namespace client
