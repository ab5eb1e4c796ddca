// The io_uring side of a loop: one ring per loop, made on the loop's own thread, the only thread that
// ever submits to it. Everything a loop waits for goes into the ring as an operation, and one call
// per turn both submits what the turn queued and waits for what completes; no socket is registered
// anywhere for its life, so a socket that moves to another loop costs no call at all.
#pragma once

#include <cstdint>
#include <system_error>

struct io_uring;
struct io_uring_sqe;

namespace runtime {

// Whether this process can run its loops on io_uring: a ring with the flags the loops use, a
// provided-buffer ring in it and every operation they submit, tried once and remembered. Any failure
// (a sandbox that refuses the calls, an older kernel) means epoll for every loop.
bool ioUringUsable() noexcept;

class Ring {
  public:
    // What a completion is for, in the low bits of its user data; the rest is the record it concerns
    // (a registration, which is aligned to far more than these bits).
    enum class Tag : std::uint64_t { Wake = 0, ReadReady = 1, WriteReady = 2, Ignore = 3, Epoll = 4 };
    static constexpr std::uint64_t tagMask = 7;

    // Null with `ec` set when the kernel refuses the ring.
    static Ring* create(std::error_code& ec) noexcept;
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // One-shot readiness of `fd` (poll(2) bits), completed with the bits that came.
    void pollFor(int fd, unsigned events, std::uint64_t userData) noexcept;
    // Ends the poll of that user data: it completes with ECANCELED unless it has completed already.
    void stopPoll(std::uint64_t userData) noexcept;
    // A read of the eventfd `fd` into `counter`, so that another thread's write wakes the loop.
    void readCounter(int fd, std::uint64_t& counter) noexcept;

    // Submits what is queued and waits up to `timeoutMs` (-1: as long as it takes, 0: not at all)
    // for one completion.
    void enter(int timeoutMs) noexcept;
    // Calls `each(context, userData, result)` for every completion there is, those that handling
    // one may add included.
    using Each = void (*)(void* context, std::uint64_t userData, int result);
    void drain(Each each, void* context);

  private:
    Ring() = default;
    io_uring_sqe* nextEntry() noexcept;
    io_uring* ring_ = nullptr;
};

}  // namespace runtime
