#include "runtime/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/frame_memory.hpp"
#include "runtime/loop.hpp"

namespace runtime {

namespace {

std::error_code lastError() {
    return {errno, std::system_category()};
}

bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// A wait for one side to become ready, for operations made of several calls (splice) that wait between
// them. Only ever parked after the call met EAGAIN, so it does not try anything first.
struct ReadyOp : detail::SocketOp {
    static bool isReady(IoOp&) { return true; }
    static constexpr IoOpKind kindOf{&isReady};
    ReadyOp(const Socket& s, Side which) noexcept : SocketOp(s, which, kindOf) {}
    bool await_ready() noexcept { return !admit(); }
    std::error_code await_resume() const noexcept { return ec; }
};

}  // namespace

namespace detail {

Registration* newRegistration() {
    return new (allocateFrame(sizeof(Registration))) Registration{};
}

void freeRegistration(Registration* reg) noexcept {
    if (!reg) return;
    if (reg->watch) {
        reg->watch->~SocketWatch();  // disarms its limit
        freeFrame(reg->watch, sizeof(SocketWatch));
    }
    freeFrame(reg, sizeof(Registration));
}

SocketOp::SocketOp(const Socket& socket, Side s, const IoOpKind& k) noexcept
    : side(s), fd(socket.fd_), loop(socket.loop_), reg(socket.reg_) {
    kind = &k;
}

bool SocketOp::admit() noexcept {
    if (fd < 0) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    if (slot()) {
        ec = std::make_error_code(std::errc::device_or_resource_busy);
        return false;
    }
    return true;
}

}  // namespace detail

Socket::Socket(Socket&& other) noexcept
    : loop_(other.loop_), fd_(std::exchange(other.fd_, -1)), reg_(std::exchange(other.reg_, nullptr)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        loop_ = other.loop_;
        fd_ = std::exchange(other.fd_, -1);
        reg_ = std::exchange(other.reg_, nullptr);
    }
    return *this;
}

Socket Socket::registerNew(Loop& loop, int fd, std::error_code& ec, bool listening) {
    Registration* reg = detail::newRegistration();
    ec = loop.registerSocket(fd, *reg, listening);
    if (ec) {
        detail::freeRegistration(reg);
        ::close(fd);
        return {};
    }
    return Socket(loop, fd, reg);
}

Socket Socket::adopt(Loop& loop, int fd, std::error_code& ec) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ec = lastError();
        ::close(fd);
        return {};
    }
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) listening = 0;
    return registerNew(loop, fd, ec, listening != 0);
}

Socket Socket::adoptAccepted(Loop& loop, int fd, std::error_code& ec) {
    return registerNew(loop, fd, ec);
}

void Socket::cancel(Side side) noexcept {
    if (!reg_) return;
    IoOp*& slot = side == Side::Read ? reg_->reader : reg_->writer;
    if (!slot) return;
    if (side == Side::Read && loop_->cancelInRing(*reg_)) return;
    IoOp& op = *std::exchange(slot, nullptr);
    if (op.kind->onCancel) {
        op.kind->onCancel(op);
        return;
    }
    op.ec = std::make_error_code(std::errc::operation_canceled);
    loop_->complete(op);
}

std::error_code Socket::takeOver(Loop& here) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    if (loop_ == &here) {
        unwatch();
        return {};
    }
    if (reg_->reader || reg_->writer) return std::make_error_code(std::errc::device_or_resource_busy);
    // epoll_ctl is safe from any thread. The old registration is the old loop's to free, since an
    // event of it may be on its way to dispatch there right now; nothing here writes to it again.
    loop_->unregisterSocket(fd_);
    loop_->retire(std::exchange(reg_, detail::newRegistration()));
    // Epoll holds nothing of a socket taken off its set; a ring may hold it in a poll.
    reg_->fromAnotherLoop = loop_->backend() == Backend::IoUring;
    loop_ = &here;
    return here.registerSocket(fd_, *reg_);
}

void Socket::watch(SocketWatch::Fire fire, void* context, std::uint64_t tag, Loop::Clock::duration limit) {
    if (!reg_->watch) reg_->watch = new (allocateFrame(sizeof(SocketWatch))) SocketWatch{};
    SocketWatch& w = *reg_->watch;
    w.fire = fire;
    w.context = context;
    w.tag = tag;
    w.listening = true;
    loop_->askReady(*reg_, Side::Read);
    w.limit.owner = &w;
    w.limit.onExpiry = [](TimerNode& node) {
        SocketWatch& watch = *static_cast<SocketWatch::Limit&>(node).owner;
        const SocketWatch::Fire f = std::exchange(watch.fire, nullptr);
        watch.listening = false;
        if (f) f(watch.context, watch.tag, true);
    };
    loop_->startTimer(w.limit, limit);
}

void Socket::resumeWatch() noexcept {
    if (reg_ && reg_->watch && reg_->watch->fire) {
        reg_->watch->listening = true;
        loop_->askReady(*reg_, Side::Read);
    }
}

void Socket::unwatch() noexcept {
    if (!reg_ || !reg_->watch) return;
    reg_->watch->fire = nullptr;
    reg_->watch->listening = false;
    reg_->watch->limit.cancel();
}

void Socket::close() noexcept {
    if (fd_ < 0) return;
    cancel(Side::Read);
    cancel(Side::Write);
    Registration* reg = std::exchange(reg_, nullptr);
    // The other loop lets go of the file when it next turns, which may be a long while if it is idle;
    // the peer learns of the close now.
    if (reg->fromAnotherLoop) ::shutdown(fd_, SHUT_RDWR);
    const bool listening = reg->viaEpoll;
    if (Loop::needsRelease(*reg)) {
        loop_->release(reg);
    } else {
        detail::freeRegistration(reg);
    }
    Loop::closeSocket(loop_, std::exchange(fd_, -1), listening);
}

// Receiving.

namespace {
constexpr IoOpKind receiveKind{&ReceiveOp::tryReceive};
constexpr IoOpKind receiveBufferKind{&ReceiveBufferOp::tryReceive, nullptr, &ReceiveBufferOp::takeDelivered};
}  // namespace

ReceiveOp::ReceiveOp(const Socket& s, std::span<char> buffer) noexcept
    : SocketOp(s, Side::Read, receiveKind), into(buffer) {}

bool ReceiveOp::tryReceive(IoOp& base) {
    auto& op = static_cast<ReceiveOp&>(base);
    for (;;) {
        const ssize_t n = ::recv(op.fd, op.into.data(), op.into.size(), 0);
        if (n >= 0) {
            op.got = static_cast<std::size_t>(n);
            // Less than there was room for: the kernel had no more.
            if (n > 0 && op.got < op.into.size() && !op.reg->hungUp) op.loop->sawEmpty(*op.reg);
            return true;
        }
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) {
            op.loop->sawEmpty(*op.reg);
            return false;
        }
        op.ec = lastError();
        return true;
    }
}

IoResult Socket::receiveReady(std::span<char> into) noexcept {
    ReceiveOp op(*this, into);
    if (!op.admit()) return {0, op.ec};
    if (!reg_->mayRead || !ReceiveOp::tryReceive(op))
        return {0, std::make_error_code(std::errc::operation_would_block)};
    return {op.got, op.ec};
}

ReceiveBufferOp::ReceiveBufferOp(const Socket& s) noexcept : SocketOp(s, Side::Read, receiveBufferKind) {}

void ReceiveBufferOp::takeDelivered(IoOp& base, char* block, std::size_t size) {
    auto& op = static_cast<ReceiveBufferOp&>(base);
    if (size == 0) {
        if (block) ReceiveBuffer::giveBlock(block);
        return;
    }
    op.buffer = ReceiveBuffer(block, size);
    // Less than there was room for: the kernel had no more. Nothing is asked to say when more comes,
    // as a receive that made the call would: the next receive goes to the ring, which asks the socket
    // itself, and a poll for the same bytes would only report them a second time, or after they are
    // gone.
    if (size < ReceiveBuffer::capacity && !op.reg->hungUp) op.reg->mayRead = false;
}

bool ReceiveBufferOp::tryReceive(IoOp& base) {
    auto& op = static_cast<ReceiveBufferOp&>(base);
    // The block goes straight back when nothing came, so a waiting connection holds none; taking and
    // giving back a spare is a pointer moved in a vector.
    char* block = ReceiveBuffer::takeBlock();
    for (;;) {
        const ssize_t n = ::recv(op.fd, block, ReceiveBuffer::capacity, 0);
        if (n > 0) {
            op.buffer = ReceiveBuffer(block, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < ReceiveBuffer::capacity && !op.reg->hungUp)
                op.loop->sawEmpty(*op.reg);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        const int err = errno;
        ReceiveBuffer::giveBlock(block);
        if (n == 0) return true;
        if (wouldBlock(err)) {
            op.loop->sawEmpty(*op.reg);
            return false;
        }
        op.ec = {err, std::system_category()};
        return true;
    }
}

ParkedReceive::ParkedReceive(Socket&& s, const IoOpKind& k) noexcept : ReceiveBufferOp(s, k) {
    // The socket's parts are the receive's now: the Socket object lets go of them without a close.
    s.loop_ = nullptr;
    s.fd_ = -1;
    s.reg_ = nullptr;
}

ParkedReceive::~ParkedReceive() {
    if (fd >= 0) takeSocket();  // and closes it
}

Socket ParkedReceive::takeSocket() noexcept {
    return Socket(*loop, std::exchange(fd, -1), std::exchange(reg, nullptr));
}

// Sending.

namespace {
constexpr IoOpKind sendKind{&SendOp::trySend};
}  // namespace

SendOp::SendOp(const Socket& s, std::span<const iovec> gather) noexcept
    : SocketOp(s, Side::Write, sendKind), parts(gather) {}

IoResult Socket::sendReady(std::span<const iovec> parts) noexcept {
    SendOp op(*this, parts);
    if (!op.admit()) return {0, op.ec};
    if (!SendOp::trySend(op)) return {op.sent, std::make_error_code(std::errc::operation_would_block)};
    return {op.sent, op.ec};
}

bool SendOp::trySend(IoOp& base) {
    auto& op = static_cast<SendOp&>(base);
    // Parts go to the kernel in groups of this many, the first trimmed by what is already sent; the
    // caller's list is never modified.
    constexpr std::size_t group = 64;
    while (op.index < op.parts.size()) {
        iovec local[group];
        const std::size_t count = std::min(group, op.parts.size() - op.index);
        std::copy_n(op.parts.begin() + static_cast<std::ptrdiff_t>(op.index), count, local);
        local[0].iov_base = static_cast<char*>(local[0].iov_base) + op.offset;
        local[0].iov_len -= op.offset;
        msghdr msg{};
        msg.msg_iov = local;
        msg.msg_iovlen = count;
        // MSG_NOSIGNAL: a peer that has gone away is an EPIPE for this send, not a signal that ends the
        // process.
        const ssize_t n = ::sendmsg(op.fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (wouldBlock(errno)) return false;
            op.ec = lastError();
            return true;
        }
        op.sent += static_cast<std::size_t>(n);
        std::size_t left = static_cast<std::size_t>(n);
        while (op.index < op.parts.size()) {
            const std::size_t rest = op.parts[op.index].iov_len - op.offset;
            if (left < rest) {
                op.offset += left;
                break;
            }
            left -= rest;
            ++op.index;
            op.offset = 0;
        }
    }
    return true;
}

// Accepting.

namespace {
constexpr IoOpKind acceptKind{&AcceptOp::tryAccept};
constexpr IoOpKind acceptDescriptorKind{&AcceptDescriptorOp::tryAccept};
}  // namespace

AcceptOp::AcceptOp(const Socket& listener) noexcept : SocketOp(listener, Side::Read, acceptKind) {}

namespace {

// One try at the next connection: false when none waits; otherwise done, with `accepted` set or `ec`.
bool acceptNext(int listenFd, int& accepted, std::error_code& ec) {
    for (;;) {
        accepted = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted >= 0) return true;
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) return false;
        ec = lastError();
        return true;
    }
}

}  // namespace

bool AcceptOp::tryAccept(IoOp& base) {
    auto& op = static_cast<AcceptOp&>(base);
    int fd = -1;
    if (!acceptNext(op.fd, fd, op.ec)) return false;
    if (fd >= 0) op.accepted = Socket::registerNew(*op.loop, fd, op.ec);
    return true;
}

AcceptDescriptorOp::AcceptDescriptorOp(const Socket& listener) noexcept
    : SocketOp(listener, Side::Read, acceptDescriptorKind) {}

bool AcceptDescriptorOp::tryAccept(IoOp& base) {
    auto& op = static_cast<AcceptDescriptorOp&>(base);
    return acceptNext(op.fd, op.accepted, op.ec);
}

// Connecting.

namespace {
constexpr IoOpKind connectKind{&ConnectOp::checkConnected};
}  // namespace

Socket Socket::open(Loop& loop, int family, std::error_code& ec) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = lastError();
        return {};
    }
    return registerNew(loop, fd, ec);
}

ConnectOp::ConnectOp(const Socket& s, const sockaddr* addr, socklen_t len) noexcept
    : SocketOp(s, Side::Write, connectKind), length(std::min<socklen_t>(len, sizeof address)) {
    std::memcpy(&address, addr, length);
}

bool ConnectOp::await_ready() noexcept {
    if (!admit()) return true;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EINPROGRESS) return false;
    ec = lastError();
    return true;
}

bool ConnectOp::checkConnected(IoOp& base) {
    auto& op = static_cast<ConnectOp&>(base);
    // Writable with no error reported can only mean connected: the socket is registered before the
    // connect starts, and an unconnected socket does not turn writable. A report of an error or a
    // hang-up asks the system which error it was.
    if (!(op.reg->writeReport & (EPOLLERR | EPOLLHUP))) return true;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(op.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) op.ec = {err, std::system_category()};
    return true;
}

// Splicing.

namespace {

// The pipe a splice carries its bytes through, made for the splice and closed after it: a body large
// enough to be spliced pays little for it, and no descriptor stays open once no body is on its way.
// Grown beyond the default 64 KiB, it moves a large body in fewer splices; raising the size can fail (a
// limit of the system), and the default then serves.
struct SplicePipe {
    static constexpr int size = 256 * 1024;
    int readEnd = -1;
    int writeEnd = -1;

    explicit SplicePipe(std::error_code& ec) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            ec = lastError();
            return;
        }
        readEnd = fds[0];
        writeEnd = fds[1];
        ::fcntl(writeEnd, F_SETPIPE_SZ, size);
    }
    ~SplicePipe() {
        if (readEnd >= 0) ::close(readEnd);
        if (writeEnd >= 0) ::close(writeEnd);
    }
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
};

// Holds one side of a splice while the splice waits on the other (or runs): another operation on it is
// refused as busy, readiness there wakes nothing, and a cancel of it ends the splice by cancelling the
// wait on the other side.
struct SpliceClaim : IoOp {
    Socket* waitSocket;
    Side waitSide;
    bool cancelled = false;

    SpliceClaim(Socket& s, Side side) noexcept : waitSocket(&s), waitSide(side) { kind = &kindOf; }

    static bool never(IoOp&) { return false; }
    static void cancelWait(IoOp& op) {
        auto& claim = static_cast<SpliceClaim&>(op);
        // Remembered as well, for a cancel that comes while the wait has completed and the splice is
        // about to run again.
        claim.cancelled = true;
        claim.waitSocket->cancel(claim.waitSide);
    }
    static constexpr IoOpKind kindOf{&never, &cancelWait};
};

}  // namespace

IoOp*& Socket::slotOf(Side side) noexcept {
    return side == Side::Read ? reg_->reader : reg_->writer;
}

Task<std::error_code> Socket::awaitSpliceSide(Side side, IoOp& claim) {
    // The claim makes way for the wait, and takes the side back after it unless the socket was closed
    // meanwhile.
    slotOf(side) = nullptr;
    const std::error_code ec = co_await ReadyOp(*this, side);
    if (reg_ && !slotOf(side)) slotOf(side) = &claim;
    co_return ec;
}

Task<SpliceResult> Socket::spliceTo(Socket& to, std::size_t count) {
    SpliceResult result;
    {
        // Neither side may already have an operation pending.
        detail::SocketOp readSide(*this, Side::Read, ReadyOp::kindOf);
        detail::SocketOp writeSide(to, Side::Write, ReadyOp::kindOf);
        if (!readSide.admit() || !writeSide.admit()) {
            result.ec = readSide.ec ? readSide.ec : writeSide.ec;
            co_return result;
        }
    }
    const SplicePipe pipe(result.ec);
    if (result.ec) {
        result.noPipe = true;
        co_return result;
    }
    // Each claim's cancel ends the wait on the other side.
    SpliceClaim readClaim(to, Side::Write);
    SpliceClaim writeClaim(*this, Side::Read);
    reg_->reader = &readClaim;
    to.reg_->writer = &writeClaim;
    std::size_t inPipe = 0;
    bool sourceEnded = false;
    // Empty the pipe before filling it again: what is in it is already taken from the source, and a
    // destination that stops reading should hold up the source rather than grow what is in flight.
    while (!result.ec && (inPipe > 0 || (!sourceEnded && result.taken < count))) {
        if (readClaim.cancelled || writeClaim.cancelled) {
            result.ec = std::make_error_code(std::errc::operation_canceled);
            break;
        }
        if (inPipe > 0) {
            const ssize_t n =
                ::splice(pipe.readEnd, nullptr, to.fd_, nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                result.delivered += static_cast<std::size_t>(n);
                inPipe -= static_cast<std::size_t>(n);
            } else if (n < 0 && wouldBlock(errno)) {
                result.ec = co_await to.awaitSpliceSide(Side::Write, writeClaim);
            } else if (n < 0 && errno != EINTR) {
                result.ec = lastError();
                result.destinationFailed = true;
            }
        } else {
            const ssize_t n = ::splice(fd_, nullptr, pipe.writeEnd, nullptr, count - result.taken,
                                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                result.taken += static_cast<std::size_t>(n);
                inPipe += static_cast<std::size_t>(n);
            } else if (n == 0) {
                sourceEnded = true;
            } else if (wouldBlock(errno)) {
                result.ec = co_await awaitSpliceSide(Side::Read, readClaim);
            } else if (errno != EINTR) {
                result.ec = lastError();
            }
        }
    }
    if (reg_ && reg_->reader == &readClaim) reg_->reader = nullptr;
    if (to.reg_ && to.reg_->writer == &writeClaim) to.reg_->writer = nullptr;
    co_return result;
}

}  // namespace runtime
