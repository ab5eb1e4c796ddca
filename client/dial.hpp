// Opening a TCP connection to a host and port as a URL names them: name resolution, both address
// families raced, one deadline over all of it.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "runtime/loop.hpp"
#include "runtime/socket.hpp"
#include "runtime/task.hpp"

namespace client {

struct DialResult {
    runtime::Socket socket;  // connected, with keep-alive and TCP_NODELAY set, when error is empty
    // "dial tcp 127.0.0.1:81: connect: connection refused", "dial tcp: lookup NAME: no such host",
    // "dial tcp 192.0.2.1:80: i/o timeout"
    std::string error;
    sockaddr_storage peer{};  // the address the socket is connected to
    socklen_t peerLength = 0;
};

// A URL's port as a number: decimal digits only, leading zeros allowed, at most 65535; empty is HTTP's
// default, 80.
std::optional<unsigned short> parsePort(std::string_view text);

// "dial tcp: address 70000: invalid port", for a port that parsePort() refuses.
std::string invalidPortError(std::string_view port);

// `host` as the URL gives it: empty for the local system, an IPv4 or bracket-less IPv6 literal, or a
// name for the system resolver. `port` is decimal text, empty meaning 80. Names with several addresses
// are tried as RFC 8305 suggests: the family of the first address one address after another, the other
// family 300 ms later in parallel, the first connection made wins. Nothing goes on past `deadline`.
// Runs on the calling task's loop (runtime::Loop::current()), with which the socket is registered.
runtime::Task<DialResult> dialTcp(std::string host, std::string port,
                                  runtime::Loop::Clock::time_point deadline);

}  // namespace client
