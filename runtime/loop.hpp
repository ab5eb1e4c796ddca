// Loop: one per thread, the thread that calls run(). Everything of a loop (its sockets, timers and
// tasks) is touched by that thread only; post(), stop() and retire() are the ways in from other
// threads (and epoll_ctl on its set, by a loop that takes a socket over from it).
//
// An iteration resumes the tasks made ready by the previous one, in the order they became ready, then
// waits in epoll (not at all if more is ready), completes the socket operations whose side became
// ready, runs the functions posted from other threads, and fires the timers that are due. Right before
// each wait, once the work in hand is done, the loop runs its flush (setFlush).
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "runtime/io_op.hpp"
#include "runtime/timer_wheel.hpp"

namespace runtime {

class Ring;

// How a loop learns what its sockets can do: told by epoll, for each socket's whole life, or asked
// through io_uring, for each wait.
enum class Backend { Epoll, IoUring };

class Loop {
  public:
    using Clock = std::chrono::steady_clock;

    // Null with `ec` set when the kernel refuses an epoll instance, an eventfd or a timerfd. The
    // backend is the process's (defaultBackend), or the one asked for; a loop asked to run on
    // io_uring makes its ring on the thread that runs it, and runs on epoll if it cannot.
    static std::unique_ptr<Loop> create(std::error_code& ec);
    static std::unique_ptr<Loop> create(std::error_code& ec, Backend backend);
    static Backend defaultBackend() noexcept;
    // The backend the loop runs on; decided for good once run() has begun.
    Backend backend() const noexcept { return uring_ ? Backend::IoUring : Backend::Epoll; }
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Runs iterations on the calling thread until stop(). Stopping is final: a stopped loop returns
    // from run() at once.
    void run();
    // Any thread. The loop ends the iteration it is in and returns from run().
    void stop();

    // Run on the loop's thread each time the loop is about to wait, and when run() returns: what the
    // work of a turn collects to be done at once (the log's lines, held by the thread) is done before
    // the loop sleeps, never held across a wait. Set on the loop's thread, before run().
    using Flush = void (*)(void* context) noexcept;
    void setFlush(Flush fn, void* context) noexcept {
        flush_ = fn;
        flushContext_ = context;
    }

    // Any thread. `fn` runs on the loop's thread, in posting order.
    void post(std::function<void()> fn);
    // The loop whose run() is on the calling thread's stack, or null.
    static Loop* current() noexcept;

    // Loop thread only: `h` is resumed in a coming iteration, after those made ready before it.
    void schedule(std::coroutine_handle<> h) { ready_.push_back(h); }

    // Loop thread only. Arms `node` to expire `delay` from now (never earlier).
    void startTimer(TimerNode& node, Clock::duration delay);

    // For sockets: registration with this loop's epoll for the socket's whole life, once; and the
    // way back out when a socket moves to another loop. On io_uring a socket is registered nowhere,
    // except a listening one (`listening`), which stays in the epoll set that the ring watches: an
    // operation in a ring holds its socket open until the ring has ended, which the kernel finishes a
    // while after the process, and the port must be free again the moment the process ends.
    std::error_code registerSocket(int fd, Registration& reg, bool listening = false);
    std::error_code unregisterSocket(int fd);
    // Loop thread: `reg` has an operation parked on `side`, or a watch listening (the read side).
    // Epoll reports every socket's readiness anyway; io_uring is asked for it now.
    void askReady(Registration& reg, Side side) noexcept {
        if (ring_) askRing(reg, side);
    }
    // Loop thread: a receive found the socket empty, so the next one waits for bytes rather than
    // asking first; on io_uring the ring is asked to say when they come, as epoll would say anyway.
    void sawEmpty(Registration& reg) noexcept {
        reg.mayRead = false;
        if (ring_) askRing(reg, Side::Read);
    }
    // Loop thread: the registration of a socket that is closing or has left this loop, freed at once
    // or, on io_uring, once the ring can no longer report anything of it. A socket whose loop is gone
    // frees its registration itself, which then no ring names.
    void release(Registration* reg) noexcept;
    static bool needsRelease(const Registration& reg) noexcept {
        return reg.asked || reg.early || reg.inDispatch;
    }
    // Completes `op` (with its result set) by scheduling its task, or calling its `then`.
    void complete(IoOp& op) {
        if (op.kind->then) {
            op.kind->then(op);
        } else {
            schedule(op.waiter);
        }
    }
    // Closes the descriptor of a socket of `loop`: with the turn's submission when called from the
    // loop's own run() on io_uring, at once otherwise and for a listening socket (the loop may be
    // gone: only a pointer compare touches it then).
    static void closeSocket(Loop* loop, int fd, bool listening) noexcept;
    // Loop thread: for a cancel of the receive waiting on `reg`'s read side, true when the ring holds
    // it (a receive into the loop's buffers). The kernel is then asked to end it, and it ends by its
    // completion, with operation_canceled or with the bytes it took before the cancel came.
    bool cancelInRing(Registration& reg) noexcept;
    // Any thread: a registration of a socket that has left this loop (taken off its epoll set
    // already), freed by this loop once no event it reported before can still be dispatched: when its
    // iteration has dispatched its events, before its timers fire. No wake-up: an idle loop frees it
    // whenever it next turns, at the latest for the limit of a watch armed in it, which then does not
    // fire.
    void retire(Registration* reg) noexcept;

    // The current tick of the timers: milliseconds of the monotonic clock, which timerfd shares.
    static std::uint64_t tickNow() noexcept;

    // co_await loop.yield(): the task goes on in the next iteration, after the sockets that became
    // ready meanwhile have had their turn.
    struct Yield {
        Loop& loop;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { loop.schedule(h); }
        void await_resume() const noexcept {}
    };
    Yield yield() noexcept { return Yield{*this}; }

  private:
    Loop() = default;
    // One iteration, which waits when nothing is ready.
    void runOnce();
    // The wait of an iteration, for up to `timeoutMs` (-1: no limit); true when woken by post().
    bool waitEpoll(int timeoutMs);
    bool waitRing(int timeoutMs);
    void startRing();
    void askRing(Registration& reg, Side side) noexcept;
    std::error_code addToEpoll(int fd, void* data, std::uint32_t events) noexcept;
    void askWhatWaits(Registration& reg) noexcept;
    void readyFromRing(Registration& reg, Side side, int result);
    void receivedFromRing(Registration& reg, int result, std::uint32_t flags);
    // The ring has reported what `bit` of reg.asked stood for.
    void answered(Registration& reg, std::uint8_t bit) noexcept;
    void unlinkAsked(Registration& reg) noexcept;
    void armKernelTimer(std::uint64_t tick);
    void runPosted();
    void dispatch(Registration& reg, std::uint32_t events);
    void freeRetired() noexcept;

    bool uring_ = false;          // asked to run on io_uring, until run() finds it cannot
    std::unique_ptr<Ring> ring_;  // made by run(), on the loop's thread
    std::uint64_t wakeCounter_ = 0;
    // On io_uring: registrations made before the ring (sockets adopted before run()), asked for
    // once it is there, or registered with epoll if it cannot be had; and those the ring may name.
    std::vector<Registration*> early_;
    Registration* asked_ = nullptr;
    int epoll_ = -1;
    int wake_ = -1;   // eventfd: post() and stop() from other threads
    int timer_ = -1;  // timerfd: armed for the wheel's nearest deadline
    std::uint64_t armedTick_ = TimerWheel::never;
    Flush flush_ = nullptr;
    void* flushContext_ = nullptr;
    std::atomic<bool> stopped_{false};
    std::atomic<Registration*> retired_{nullptr};

    std::vector<std::coroutine_handle<>> ready_;
    std::vector<std::coroutine_handle<>> running_;

    std::mutex postedMutex_;
    std::vector<std::function<void()>> posted_;  // guarded by postedMutex_
    std::vector<std::function<void()>> runningPosted_;

    TimerWheel timers_{tickNow()};
};

}  // namespace runtime
