#include "runtime/uring.hpp"

#include <liburing.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "runtime/receive_buffer.hpp"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace runtime {

namespace {

// liburing maps and unmaps a ring's memory with system calls of its own, which ThreadSanitizer does not
// see: a ring mapped where an ended one was (on another thread) would look like the same memory written
// by two threads with nothing between them. The kernel reuses the addresses only once the old ring is
// unmapped, so ending a ring happens before making the next, and the sanitizer is told so.
#if defined(__SANITIZE_THREAD__)
char ringMemoryOrder;
void ringMade() noexcept {
    __tsan_acquire(&ringMemoryOrder);
}
void ringEnded() noexcept {
    __tsan_release(&ringMemoryOrder);
}
#else
void ringMade() noexcept {}
void ringEnded() noexcept {}
#endif

// The ring's only flags: one thread submits, and completions are processed when that thread asks for
// them, not by interrupting it.
constexpr unsigned ringFlags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
constexpr unsigned ringEntries = 256;

std::error_code fromResult(int result) {
    return {-result, std::system_category()};
}

// The group of the loop's receive buffers: the only one a ring has.
constexpr unsigned short bufferGroup = 0;

std::size_t bufferRingSize(unsigned entries) {
    return entries * sizeof(io_uring_buf);
}

// A provided-buffer ring of `entries` slots, registered with `ring` as liburing 2.3 does it (later
// versions have one call for it), or null.
io_uring_buf_ring* mapBufferRing(io_uring& ring, unsigned entries) {
    void* mapped =
        ::mmap(nullptr, bufferRingSize(entries), PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* buffers = static_cast<io_uring_buf_ring*>(mapped);
    io_uring_buf_ring_init(buffers);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uint64_t>(buffers);
    reg.ring_entries = entries;
    reg.bgid = bufferGroup;
    if (io_uring_register_buf_ring(&ring, &reg, 0) != 0) {
        ::munmap(mapped, bufferRingSize(entries));
        return nullptr;
    }
    return buffers;
}

void unmapBufferRing(io_uring& ring, io_uring_buf_ring* buffers, unsigned entries) {
    io_uring_unregister_buf_ring(&ring, bufferGroup);
    ::munmap(buffers, bufferRingSize(entries));
}

// A provided-buffer ring can be set up, as the receives that take the loop's buffers need.
bool bufferRingWorks(io_uring& ring) {
    io_uring_buf_ring* buffers = mapBufferRing(ring, 8);
    if (!buffers) return false;
    unmapBufferRing(ring, buffers, 8);
    return true;
}

bool probeOnce() noexcept {
    io_uring ring;
    io_uring_params params{};
    params.flags = ringFlags;
    if (io_uring_queue_init_params(8, &ring, &params) != 0) return false;
    ringMade();
    bool usable = (params.features & IORING_FEAT_EXT_ARG) != 0 && bufferRingWorks(ring);
    if (io_uring_probe* probe = io_uring_get_probe_ring(&ring)) {
        for (const int op : {IORING_OP_POLL_ADD, IORING_OP_READ, IORING_OP_RECV, IORING_OP_SEND,
                             IORING_OP_SENDMSG, IORING_OP_ACCEPT, IORING_OP_CONNECT, IORING_OP_SPLICE,
                             IORING_OP_ASYNC_CANCEL, IORING_OP_TIMEOUT, IORING_OP_CLOSE}) {
            if (!io_uring_opcode_supported(probe, op)) usable = false;
        }
        io_uring_free_probe(probe);
    } else {
        usable = false;
    }
    ringEnded();
    io_uring_queue_exit(&ring);
    return usable;
}

}  // namespace

bool ioUringUsable() noexcept {
    static const bool usable = probeOnce();
    return usable;
}

Ring* Ring::create(std::error_code& ec) noexcept {
    auto* ring = new (std::nothrow) io_uring;
    if (!ring) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return nullptr;
    }
    io_uring_params params{};
    params.flags = ringFlags;
    if (const int rc = io_uring_queue_init_params(ringEntries, ring, &params); rc != 0) {
        delete ring;
        ec = fromResult(rc);
        return nullptr;
    }
    Ring* out = new (std::nothrow) Ring();
    if (!out) {
        io_uring_queue_exit(ring);
        delete ring;
        ec = std::make_error_code(std::errc::not_enough_memory);
        return nullptr;
    }
    ringMade();
    out->ring_ = ring;
    if (!out->mapBuffers()) {
        delete out;
        ec = std::make_error_code(std::errc::not_enough_memory);
        return nullptr;
    }
    ec.clear();
    return out;
}

bool Ring::mapBuffers() noexcept {
    buffers_ = mapBufferRing(*ring_, bufferCount);
    return buffers_ != nullptr;
}

Ring::~Ring() {
    ringEnded();
    // Taken back from the kernel before they are freed: a receive that has not picked its buffer yet
    // can pick none once the ring is unregistered.
    if (buffers_) unmapBufferRing(*ring_, buffers_, bufferCount);
    io_uring_queue_exit(ring_);
    delete ring_;
    for (char* block : blocks_) delete[] block;
}

io_uring_sqe* Ring::nextEntry() noexcept {
    // A full submission queue goes to the kernel now; the queue is then empty again.
    io_uring_sqe* sqe = io_uring_get_sqe(ring_);
    while (!sqe) {
        io_uring_submit(ring_);
        sqe = io_uring_get_sqe(ring_);
    }
    return sqe;
}

void Ring::pollFor(int fd, unsigned events, std::uint64_t userData) noexcept {
    io_uring_sqe* sqe = nextEntry();
    io_uring_prep_poll_add(sqe, fd, events);
    io_uring_sqe_set_data64(sqe, userData);
}

void Ring::lend(unsigned short id) noexcept {
    blocks_[id] = ReceiveBuffer::takeBlock();
    io_uring_buf_ring_add(buffers_, blocks_[id], ReceiveBuffer::capacity, id,
                          io_uring_buf_ring_mask(bufferCount), 0);
    io_uring_buf_ring_advance(buffers_, 1);
}

void Ring::receive(int fd, std::uint64_t userData) noexcept {
    while (lent_ < firstLent) lend(static_cast<unsigned short>(lent_++));
    io_uring_sqe* sqe = nextEntry();
    io_uring_prep_recv(sqe, fd, nullptr, ReceiveBuffer::capacity, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = bufferGroup;
    io_uring_sqe_set_data64(sqe, userData);
}

void Ring::cancel(std::uint64_t userData) noexcept {
    io_uring_sqe* sqe = nextEntry();
    io_uring_prep_cancel64(sqe, userData, 0);
    io_uring_sqe_set_data64(sqe, static_cast<std::uint64_t>(Tag::Ignore));
}

char* Ring::takeReceived(int result, std::uint32_t flags) noexcept {
    // Every block lent was taken before this receive could have one: more receives complete at once
    // here than the loop lends blocks for, and it lends one more.
    if (result == -ENOBUFS && lent_ < bufferCount) lend(static_cast<unsigned short>(lent_++));
    if (!(flags & IORING_CQE_F_BUFFER)) return nullptr;
    const auto id = static_cast<unsigned short>(flags >> IORING_CQE_BUFFER_SHIFT);
    char* const taken = blocks_[id];
    // The slot is filled again at once, from the thread's spare blocks as a rule.
    lend(id);
    return taken;
}

void Ring::close(int fd) noexcept {
    io_uring_sqe* sqe = nextEntry();
    io_uring_prep_close(sqe, fd);
    io_uring_sqe_set_data64(sqe, static_cast<std::uint64_t>(Tag::Ignore));
}

void Ring::submit() noexcept {
    io_uring_submit(ring_);
}

void Ring::readCounter(int fd, std::uint64_t& counter) noexcept {
    io_uring_sqe* sqe = nextEntry();
    io_uring_prep_read(sqe, fd, &counter, sizeof counter, 0);
    io_uring_sqe_set_data64(sqe, static_cast<std::uint64_t>(Tag::Wake));
}

void Ring::enter(int timeoutMs) noexcept {
    if (timeoutMs == 0) {
        io_uring_submit_and_get_events(ring_);
    } else if (timeoutMs < 0) {
        io_uring_submit_and_wait(ring_, 1);
    } else {
        __kernel_timespec ts{};
        ts.tv_sec = timeoutMs / 1000;
        ts.tv_nsec = static_cast<long long>(timeoutMs % 1000) * 1000000;
        io_uring_cqe* cqe = nullptr;
        io_uring_submit_and_wait_timeout(ring_, &cqe, 1, &ts, nullptr);
    }
}

void Ring::drain(Each each, void* context) {
    // Handling a completion may queue new operations, and those may complete before the next turn:
    // the ring's tail is read again after each, so every completion that is there is handled now.
    // Each one's slot is given back before it is handled, so that a full completion queue never
    // holds up the handling.
    for (;;) {
        // The first completion there is, if any, read off the ring without a call into the kernel.
        unsigned head;
        io_uring_cqe* cqe = nullptr;
        io_uring_cqe* first = nullptr;
        io_uring_for_each_cqe(ring_, head, cqe) {
            first = cqe;
            break;
        }
        if (!first) return;
        cqe = first;
        const std::uint64_t userData = cqe->user_data;
        const int result = cqe->res;
        const std::uint32_t flags = cqe->flags;
        io_uring_cqe_seen(ring_, cqe);
        each(context, userData, result, flags);
    }
}

}  // namespace runtime
