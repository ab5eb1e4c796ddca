// Moving a body from the upstream's socket to the client's through a pipe, so that its bytes never
// pass through this process: the kernel hands the received pages on instead of copying them out and
// back in.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <system_error>

#include "runtime/socket.hpp"

struct SpliceResult {
    enum class Failure { None, Upstream, Client, NoPipe };
    Failure failure = Failure::None;
    std::uint64_t taken = 0;      // bytes taken from the upstream
    std::uint64_t delivered = 0;  // bytes the client's socket accepted
};

// Moves exactly `n` bytes, or stops at the first failure of either side (the upstream closing early is
// one). NoPipe: no pipe could be had (the descriptors ran out, say), and nothing was moved. Both sockets
// must belong to the thread the caller runs on; both are non-blocking. Nothing else may use the
// client's socket meanwhile.
//
// The client's socket is the runtime's while the upstream's is still Asio's; until both are the
// runtime's, the waits on both go through Asio, which watches the client's descriptor for the time of
// the splice only and gives it back unclosed.
asio::awaitable<SpliceResult> spliceBody(asio::ip::tcp::socket& from, runtime::Socket& to, std::uint64_t n);
