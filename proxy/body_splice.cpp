#include "proxy/body_splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// What one round moves at most: the pipe's usual capacity.
constexpr std::uint64_t roundBytes = 64 * 1024;

// After a splice that moved nothing with `err`: waits until the socket is ready again when the splice
// only would have waited. False when that side failed.
asio::awaitable<bool> awaitReady(asio::ip::tcp::socket& socket, asio::ip::tcp::socket::wait_type what,
                                 int err) {
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) co_return false;
    auto [ec] = co_await socket.async_wait(what, nothrow);
    co_return !ec;
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe() {
        if (fds[0] >= 0) ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fds[0] >= 0; }
};

}  // namespace

asio::awaitable<SpliceResult> spliceBody(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                         std::uint64_t n) {
    using Failure = SpliceResult::Failure;
    SpliceResult result;
    Pipe pipe;
    if (!pipe.ok()) {
        result.failure = Failure::NoPipe;
        co_return result;
    }
    // A socket's side of a splice waits unless the socket itself is non-blocking, whatever the flags
    // say; a wait there would hold the loop's thread.
    std::error_code ec;
    from.native_non_blocking(true, ec);
    if (!ec) to.native_non_blocking(true, ec);
    if (ec) {
        result.failure = Failure::NoPipe;
        co_return result;
    }
    const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    while (result.delivered < n) {
        // Into the pipe: whatever the upstream has, up to a round's worth.
        std::uint64_t inPipe = result.taken - result.delivered;
        if (inPipe == 0) {
            const size_t want = static_cast<size_t>(std::min(n - result.taken, roundBytes));
            const ssize_t got = ::splice(from.native_handle(), nullptr, pipe.fds[1], nullptr, want, flags);
            if (got == 0) {
                result.failure = Failure::Upstream;  // closed before the body's end
                co_return result;
            }
            if (got < 0) {
                const bool ready = co_await awaitReady(from, asio::ip::tcp::socket::wait_read, errno);
                if (!ready) {
                    result.failure = Failure::Upstream;
                    co_return result;
                }
                continue;
            }
            result.taken += static_cast<std::uint64_t>(got);
            inPipe = static_cast<std::uint64_t>(got);
        }
        // Out of it: all of it, before the next round.
        const ssize_t put =
            ::splice(pipe.fds[0], nullptr, to.native_handle(), nullptr, static_cast<size_t>(inPipe), flags);
        if (put < 0) {
            const bool ready = co_await awaitReady(to, asio::ip::tcp::socket::wait_write, errno);
            if (!ready) {
                result.failure = Failure::Client;
                co_return result;
            }
            continue;
        }
        result.delivered += static_cast<std::uint64_t>(put);
    }
    co_return result;
}
