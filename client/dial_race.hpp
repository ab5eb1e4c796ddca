// Connecting to whichever of several addresses answers first, as RFC 8305 suggests: the family of the
// first address one address after another, the other family 300 ms later in parallel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/socket_address.hpp"
#include "errors/op_error.hpp"
#include "runtime/loop.hpp"
#include "runtime/socket.hpp"
#include "runtime/task.hpp"

namespace client {

struct DialTarget {
    SocketAddress address;
    std::string text;  // as descriptions name it: "127.0.0.1:81", "[::1]:81", ":80"
};

// "dial tcp ADDRESS: STEP: CAUSE", as every failure of a dial reads.
errors::OpError dialFailure(std::string address, std::string step, std::error_code cause,
                            std::string detail = {});

struct Attempt {
    runtime::Socket socket;  // connected, when `failure` is empty
    std::optional<errors::OpError> failure;
};

// One connect to `target`, given up at `until` (an i/o timeout). While it is in flight `*connecting`
// (when given) points at its socket, so that a winner elsewhere can close it.
runtime::Task<Attempt> connectOnce(runtime::Loop& loop, DialTarget target,
                                   runtime::Loop::Clock::time_point until,
                                   runtime::Socket** connecting = nullptr);

struct RaceOutcome {
    runtime::Socket socket;  // connected, when `failure` is empty
    SocketAddress peer;
    // The first family's first failure, which says most about why the host could not be reached; the
    // other family's when the first had none.
    std::optional<errors::OpError> failure;
};

// Runs on `loop`, where the sockets are registered. `targets` is not empty. Each address gets an equal
// share of the time left, at least 2 s, never past `deadline`. The first connection made wins, and
// the other family's attempt then in flight is ended at once. Lanes that are still winding down when
// this returns finish on their own, on `loop`.
runtime::Task<RaceOutcome> raceConnect(runtime::Loop& loop, std::vector<DialTarget> targets,
                                       runtime::Loop::Clock::time_point deadline);

}  // namespace client
