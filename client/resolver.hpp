// Name lookups through the system resolver without holding up a loop. getaddrinfo(3) blocks, for as
// long as the name servers take, so each lookup runs on a helper thread of a small pool shared by the
// whole process, and its answer goes back to the asking loop by Loop::post(). One slow lookup holds
// up neither its loop nor any other lookup: a lookup that finds no idle helper starts one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/socket_address.hpp"
#include "runtime/loop.hpp"
#include "runtime/task.hpp"

namespace client {

// What getaddrinfo(3) said: its return value (0, or one of the EAI_ codes), the errno it left behind
// (which EAI_SYSTEM refers to), and the addresses it gave, IPv4 and IPv6 only, in its order.
struct LookupAnswer {
    int status = 0;
    int systemError = 0;
    std::vector<SocketAddress> addresses;
};

// Looks up `host` for TCP and the decimal port `service`, every address family, with no other flag
// (in particular not AI_ADDRCONFIG). Resumes on `loop`, which must be the calling task's, with the
// answer, or with nothing once `deadline` has passed. A lookup once started cannot be stopped: the
// helper finishes it, and an answer that comes too late is dropped.
runtime::Task<std::optional<LookupAnswer>> lookUp(runtime::Loop& loop, std::string host, std::string service,
                                                  runtime::Loop::Clock::time_point deadline);

}  // namespace client
