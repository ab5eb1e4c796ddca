// Opening the service's listening socket on every local IPv4 and IPv6 address.
#pragma once

#include <cstdint>
#include <string>

namespace server {

struct ListenResult {
    int fd = -1;        // a non-blocking listening socket when error is empty
    std::string error;  // "listen tcp :8080: bind: address already in use"
};

// `port` comes straight from the configuration, so anything outside 0..65535 is refused here with a
// description naming the port; 0 lets the system pick one.
ListenResult openListener(std::int64_t port);

}  // namespace server
