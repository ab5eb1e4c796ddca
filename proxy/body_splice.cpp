#include "proxy/body_splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// What one round moves at most: the pipe's usual capacity.
constexpr std::uint64_t roundBytes = 64 * 1024;

// After a splice that moved nothing with `err`: waits until the socket is ready again when the splice
// only would have waited. False when that side failed.
template <class Waitable>
asio::awaitable<bool> awaitReady(Waitable& socket, bool reading, int err) {
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) co_return false;
    auto [ec] = co_await socket.async_wait(reading ? Waitable::wait_read : Waitable::wait_write, nothrow);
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

// Asio's watch over a descriptor it does not own: released, never closed, however the splice ends.
struct BorrowedDescriptor {
    asio::posix::stream_descriptor descriptor;
    BorrowedDescriptor(const asio::any_io_executor& executor, int fd, std::error_code& ec)
        : descriptor(executor) {
        descriptor.assign(fd, ec);
    }
    ~BorrowedDescriptor() {
        if (descriptor.is_open()) descriptor.release();
    }
    BorrowedDescriptor(const BorrowedDescriptor&) = delete;
    BorrowedDescriptor& operator=(const BorrowedDescriptor&) = delete;
};

}  // namespace

asio::awaitable<SpliceResult> spliceBody(asio::ip::tcp::socket& from, runtime::Socket& client,
                                         std::uint64_t n) {
    using Failure = SpliceResult::Failure;
    SpliceResult result;
    Pipe pipe;
    if (!pipe.ok()) {
        result.failure = Failure::NoPipe;
        co_return result;
    }
    // A socket's side of a splice waits unless the socket itself is non-blocking, whatever the flags
    // say; a wait there would hold the loop's thread. (The runtime's sockets always are.)
    std::error_code ec, watchError;
    from.native_non_blocking(true, ec);
    BorrowedDescriptor watched(from.get_executor(), client.fd(), watchError);
    if (ec || watchError) {
        result.failure = Failure::NoPipe;
        co_return result;
    }
    asio::posix::stream_descriptor& to = watched.descriptor;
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
                const bool ready = co_await awaitReady(from, true, errno);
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
            const bool ready = co_await awaitReady(to, false, errno);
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
