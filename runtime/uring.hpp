// The io_uring side of a loop: one ring per loop, made on the loop's own thread, the only thread that
// ever submits to it. Everything a loop waits for goes into the ring as an operation, and one call
// per turn both submits what the turn queued and waits for what completes; no socket is registered
// anywhere for its life, so a socket that moves to another loop costs no call at all.
#pragma once

#include <cstdint>
#include <system_error>

struct io_uring;
struct io_uring_sqe;
struct io_uring_buf_ring;

namespace runtime {

// Whether this process can run its loops on io_uring: a ring with the flags the loops use, a
// provided-buffer ring in it and every operation they submit, tried once and remembered. Any failure
// (a sandbox that refuses the calls, an older kernel) means epoll for every loop.
bool ioUringUsable() noexcept;

class Ring {
  public:
    // What a completion is for, in the low bits of its user data; the rest is the record it concerns
    // (a registration, which is aligned to far more than these bits).
    enum class Tag : std::uint64_t {
        Wake = 0,
        ReadReady = 1,
        WriteReady = 2,
        Ignore = 3,
        Epoll = 4,
        Received = 5
    };
    static constexpr std::uint64_t tagMask = 7;

    // Null with `ec` set when the kernel refuses the ring.
    static Ring* create(std::error_code& ec) noexcept;
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // One-shot readiness of `fd` (poll(2) bits), completed with the bits that came.
    void pollFor(int fd, unsigned events, std::uint64_t userData) noexcept;
    // A receive from `fd` into one of the ring's buffers, which the kernel picks only once bytes are
    // there: a socket that waits holds none. Completed with the byte count (0: the end of the stream),
    // the buffer named in the completion's flags (takeReceived).
    void receive(int fd, std::uint64_t userData) noexcept;
    // Asks the kernel to end the operation of that user data (a poll, a receive): it completes with
    // ECANCELED, or as it would have if it was done already. (A poll removal would not do for a
    // poll: it fails while the poll's wake-up is being handled, and the poll then stays armed.)
    void cancel(std::uint64_t userData) noexcept;
    // For each completion of a receive: the block it carries, now the caller's (capacity
    // ReceiveBuffer::capacity), for which the ring lends the kernel a fresh one; null when it
    // carries none (the end of the stream, an error, a cancel, ENOBUFS).
    char* takeReceived(int result, std::uint32_t flags) noexcept;
    // A read of the eventfd `fd` into `counter`, so that another thread's write wakes the loop.
    void readCounter(int fd, std::uint64_t& counter) noexcept;
    // Closes `fd` with the turn's submission (its number stays taken until then).
    void close(int fd) noexcept;
    // Hands the kernel what is queued, without waiting: for the end of a loop's run.
    void submit() noexcept;

    // Submits what is queued and waits up to `timeoutMs` (-1: as long as it takes, 0: not at all)
    // for one completion.
    void enter(int timeoutMs) noexcept;
    // Calls `each(context, userData, result, flags)` for every completion there is, those that
    // handling one may add included.
    using Each = void (*)(void* context, std::uint64_t userData, int result, std::uint32_t flags);
    void drain(Each each, void* context);

  private:
    Ring() = default;
    bool mapBuffers() noexcept;
    // Gives the kernel a block under buffer id `id`.
    void lend(unsigned short id) noexcept;
    io_uring_sqe* nextEntry() noexcept;
    io_uring* ring_ = nullptr;
    // The blocks lent to the kernel for receives, by buffer id (the first `lent_`), and the ring that
    // names them to it. A loop lends a few at its first receive, and one more each time a receive
    // finds none left, up to the most it lends: enough for the receives that complete together in
    // its busiest turns, however many connections wait, since every block is replaced as soon as a
    // completion hands it over. (Each costs memory once the kernel has written to it, and a
    // waiting connection none.)
    static constexpr unsigned firstLent = 4;
    static constexpr unsigned bufferCount = 64;
    io_uring_buf_ring* buffers_ = nullptr;
    char* blocks_[bufferCount] = {};
    unsigned lent_ = 0;
};

}  // namespace runtime
