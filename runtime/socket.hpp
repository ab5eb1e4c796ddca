// Socket: a non-blocking stream socket registered once with its loop (and again only when it moves to
// another), and the operations a task awaits on it. Each operation returns its value and a
// std::error_code: errors are the system's errno in std::system_category, the end of the stream is 0
// bytes with no error, and a cancelled operation ends with std::errc::operation_canceled.
//
// Rules: every call is made on the socket's loop's thread. One operation at most is pending per side
// (read: receive, accept, splice from; write: send, connect, splice to); a second one on a busy side
// ends at once with std::errc::device_or_resource_busy. A pending operation holds the socket's
// registration rather than the Socket object, which may therefore be moved meanwhile; destroying it
// closes it, and closing cancels what is pending. A splice is the exception: it refers to its two
// Socket objects, which stay where they are until it ends.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <system_error>

#include "runtime/io_op.hpp"
#include "runtime/loop.hpp"
#include "runtime/receive_buffer.hpp"
#include "runtime/task.hpp"

namespace runtime {

class Loop;
class Socket;

struct IoResult {
    std::size_t bytes = 0;
    std::error_code ec;
};
struct Received {
    ReceiveBuffer buffer;  // empty at the end of the stream
    std::error_code ec;
};
struct SpliceResult {
    std::size_t taken = 0;      // bytes taken from the source
    std::size_t delivered = 0;  // bytes written to the destination
    std::error_code ec;
    // With `ec`: whether the destination failed, rather than the source, the pipe or a cancel.
    bool destinationFailed = false;
    bool noPipe = false;  // no pipe could be had; nothing was moved
};

namespace detail {

// The common part of an operation's awaiter: the busy check, the first try, the parking.
struct SocketOp : IoOp {
    Side side = Side::Read;
    int fd = -1;
    Loop* loop = nullptr;
    Registration* reg = nullptr;

    SocketOp(const Socket& socket, Side s, const IoOpKind& k) noexcept;
    IoOp*& slot() noexcept { return side == Side::Read ? reg->reader : reg->writer; }
    // False when the operation cannot start (closed socket, busy side): `ec` then says why.
    bool admit() noexcept;
    bool await_ready() noexcept { return !admit() || kind->attempt(*this); }
    void await_suspend(std::coroutine_handle<> h) noexcept {
        waiter = h;
        park();
    }
    void park() noexcept {
        parked = true;
        slot() = this;
        loop->askReady(*reg, side);
    }
};

}  // namespace detail

struct ReceiveOp;
struct ReceiveBufferOp;
struct SendOp;
struct AcceptOp;
struct AcceptDescriptorOp;
struct ConnectOp;

class Socket {
  public:
    Socket() = default;
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    // Takes ownership of `fd` (made non-blocking here) and registers it with `loop`. On failure the
    // descriptor is closed and the socket returned empty.
    static Socket adopt(Loop& loop, int fd, std::error_code& ec);
    // The same for a descriptor from acceptDescriptor(), non-blocking already: no call to make it so.
    static Socket adoptAccepted(Loop& loop, int fd, std::error_code& ec);

    bool isOpen() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    Loop& loop() const noexcept { return *loop_; }

    // Receives what is there (at least one byte) into `into`; 0 bytes at the end of the stream.
    ReceiveOp receive(std::span<char> into) noexcept;
    // Receives into a buffer the loop supplies, taken only once bytes are there.
    ReceiveBufferOp receive() noexcept;
    // As receive(into), without waiting: operation_would_block when nothing is there yet (asking the
    // kernel only when the socket is not known to be empty), for a caller that has other work in hand
    // until more bytes come. The read side's rules hold as for a receive that completes at once.
    IoResult receiveReady(std::span<char> into) noexcept;
    // Sends all of `parts` (which must stay valid until the send ends), waiting whenever the socket's
    // buffer is full. On an error, `bytes` says how many were sent before it. Never raises SIGPIPE.
    SendOp send(std::span<const iovec> parts) noexcept;
    // As send(parts), without waiting: sends what the socket takes now. `bytes` says how many went;
    // operation_would_block when that was not all of them, for a caller that then sends the rest with
    // send().
    IoResult sendReady(std::span<const iovec> parts) noexcept;
    // On a listening socket: the next connection, registered with this socket's loop.
    AcceptOp accept() noexcept;
    // On a listening socket: the next connection's descriptor (non-blocking, close-on-exec) registered
    // with no loop, for the caller to hand to the loop that is to serve it, which adopts it.
    AcceptDescriptorOp acceptDescriptor() noexcept;
    // A new TCP socket of `family`, not yet connected, registered with `loop`.
    static Socket open(Loop& loop, int family, std::error_code& ec);
    // Connects a socket from open() to `addr` (a write-side operation, so that a deadline on that
    // side bounds it). Failures are the connection's, as read from SO_ERROR.
    ConnectOp connect(const sockaddr* addr, socklen_t len) noexcept;

    // Moves up to `count` bytes from this socket to `to` through a pipe of the loop, without copying
    // them through the process; stops early at the end of this socket's stream. Neither side (this
    // socket's read side, `to`'s write side) may have another operation pending; both stay busy until
    // the splice ends, and a cancel of either ends it, with what was moved so far.
    Task<SpliceResult> spliceTo(Socket& to, std::size_t count);

    // Ends the operation pending on `side`, if any: its task resumes with operation_canceled. A
    // receive() that a loop on io_uring has handed to the kernel ends a turn later, when the kernel
    // says it has ended; if bytes came first, it ends with them instead, and none is lost.
    void cancel(Side side) noexcept;

    // On `here`'s thread, for a socket of another loop that nothing there uses any more (an idle
    // pooled connection, taken by an exchange of this loop): off the other loop's epoll set, onto
    // this one's, with a registration of its own; the old one is left to the other loop to free
    // (Loop::retire), together with any watch armed in it: that loop may still report to the watcher
    // what it took from epoll or found due in the iteration the take-over coincides with, and nothing
    // after. On the socket's own loop it only ends the watch. Busy while an operation is pending; an
    // error of the new registration leaves the socket open but unregistered, for the caller to close.
    std::error_code takeOver(Loop& here);

    // A watch over the socket while nobody reads it (SocketWatch): on its loop's thread, with no
    // receive pending. A new watch replaces the last one.
    void watch(SocketWatch::Fire fire, void* context, std::uint64_t tag, Loop::Clock::duration limit);
    // For a caller that looked at the socket itself (a peek) and found nothing to read: the next
    // receive waits for bytes rather than asking first.
    void sawNothingToRead() noexcept {
        if (reg_) loop_->sawEmpty(*reg_);
    }

    // After a fire by readiness that turned out to be nothing: listens again, its limit unchanged.
    void resumeWatch() noexcept;
    void unwatch() noexcept;

    // Cancels what is pending, then closes the descriptor. The kernel drops a closed descriptor from
    // epoll by itself, since our descriptors are never shared with another process (close-on-exec,
    // and the service does not fork).
    void close() noexcept;

  private:
    friend struct detail::SocketOp;
    friend struct AcceptOp;
    friend struct ParkedReceive;
    Socket(Loop& loop, int fd, Registration* reg) noexcept : loop_(&loop), fd_(fd), reg_(reg) {}
    static Socket registerNew(Loop& loop, int fd, std::error_code& ec, bool listening = false);
    IoOp*& slotOf(Side side) noexcept;
    Task<std::error_code> awaitSpliceSide(Side side, IoOp& claim);

    Loop* loop_ = nullptr;
    int fd_ = -1;
    // Kept apart from the socket so that its address, which epoll holds, survives moves of the socket.
    Registration* reg_ = nullptr;
};

struct ReceiveOp : detail::SocketOp {
    std::span<char> into;
    std::size_t got = 0;
    ReceiveOp(const Socket& s, std::span<char> buffer) noexcept;
    static bool tryReceive(IoOp& op);
    // Asks the kernel first unless the socket is known to be empty.
    bool await_ready() noexcept { return !admit() || (reg->mayRead && kind->attempt(*this)); }
    IoResult await_resume() noexcept { return {got, ec}; }
};

struct ReceiveBufferOp : detail::SocketOp {
    ReceiveBuffer buffer;
    explicit ReceiveBufferOp(const Socket& s) noexcept;
    static bool tryReceive(IoOp& op);
    static void takeDelivered(IoOp& op, char* block, std::size_t size);
    // For a receive with no coroutine waiting in it (startAlone): its kind, with `then` added.
    static constexpr IoOpKind aloneKind(void (*then)(IoOp&)) noexcept {
        return IoOpKind{&tryReceive, nullptr, &takeDelivered, then};
    }
    ReceiveBufferOp(const Socket& s, const IoOpKind& k) noexcept : SocketOp(s, Side::Read, k) {}
    bool await_ready() noexcept { return !admit() || (reg->mayRead && kind->attempt(*this)); }
    Received await_resume() noexcept { return {std::move(buffer), ec}; }
    // The receive with no coroutine waiting in it: true when it is over at once (its result set),
    // false when it waits, and the loop then calls its kind's `then` (made by aloneKind) once it is
    // over.
    bool startAlone() noexcept {
        if (await_ready()) return true;
        park();
        return false;
    }
};

// A receive into the loop's buffers that no coroutine waits in and that holds its socket meanwhile,
// whose parts it keeps once, as the receive's own: for a socket that waits for bytes most of its life
// (an idle client connection) and should cost as little as it can while it does. Its kind comes from
// aloneKind(then), and `then` takes the socket back with takeSocket(). Destroyed only once over (or
// never started); a socket not taken back closes then.
struct ParkedReceive : ReceiveBufferOp {
    // `s` is left empty.
    ParkedReceive(Socket&& s, const IoOpKind& k) noexcept;
    ParkedReceive(const ParkedReceive&) = delete;
    ParkedReceive& operator=(const ParkedReceive&) = delete;
    ~ParkedReceive();
    Socket takeSocket() noexcept;
};

struct SendOp : detail::SocketOp {
    std::span<const iovec> parts;
    std::size_t index = 0;   // the first part not wholly sent
    std::size_t offset = 0;  // bytes of that part already sent
    std::size_t sent = 0;
    SendOp(const Socket& s, std::span<const iovec> gather) noexcept;
    static bool trySend(IoOp& op);
    IoResult await_resume() noexcept { return {sent, ec}; }
};

struct AcceptResult {
    Socket socket;
    std::error_code ec;
};

struct AcceptOp : detail::SocketOp {
    Socket accepted;
    explicit AcceptOp(const Socket& listener) noexcept;
    static bool tryAccept(IoOp& op);
    AcceptResult await_resume() noexcept { return {std::move(accepted), ec}; }
};

struct AcceptedDescriptor {
    int fd = -1;
    std::error_code ec;
};

struct AcceptDescriptorOp : detail::SocketOp {
    int accepted = -1;
    explicit AcceptDescriptorOp(const Socket& listener) noexcept;
    static bool tryAccept(IoOp& op);
    AcceptedDescriptor await_resume() noexcept { return {accepted, ec}; }
};

struct ConnectOp : detail::SocketOp {
    sockaddr_storage address{};
    socklen_t length;
    ConnectOp(const Socket& s, const sockaddr* addr, socklen_t len) noexcept;
    static bool checkConnected(IoOp& op);
    bool await_ready() noexcept;
    std::error_code await_resume() const noexcept { return ec; }
};

inline ReceiveOp Socket::receive(std::span<char> into) noexcept {
    return ReceiveOp(*this, into);
}
inline ReceiveBufferOp Socket::receive() noexcept {
    return ReceiveBufferOp(*this);
}
inline SendOp Socket::send(std::span<const iovec> parts) noexcept {
    return SendOp(*this, parts);
}
inline AcceptOp Socket::accept() noexcept {
    return AcceptOp(*this);
}
inline AcceptDescriptorOp Socket::acceptDescriptor() noexcept {
    return AcceptDescriptorOp(*this);
}
inline ConnectOp Socket::connect(const sockaddr* addr, socklen_t len) noexcept {
    return ConnectOp(*this, addr, len);
}

}  // namespace runtime
