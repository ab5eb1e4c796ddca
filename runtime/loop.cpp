#include "runtime/loop.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "runtime/task.hpp"

namespace runtime {

namespace {

thread_local Loop* currentLoop = nullptr;

// The epoll data of the two descriptors that are not sockets; a socket's is its Registration.
char wakeTag;
char timerTag;

// Each wait reports at most this many descriptors; more stay queued in the kernel for the next.
constexpr int eventBatch = 128;

std::error_code lastError() {
    return {errno, std::system_category()};
}

void closeFd(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

}  // namespace

std::uint64_t Loop::tickNow() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::unique_ptr<Loop> Loop::create(std::error_code& ec) {
    std::unique_ptr<Loop> loop(new Loop());
    loop->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop->epoll_ < 0) {
        ec = lastError();
        return nullptr;
    }
    loop->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    loop->timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (loop->wake_ < 0 || loop->timer_ < 0) {
        ec = lastError();
        return nullptr;
    }
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN | EPOLLET;
    wakeEvent.data.ptr = &wakeTag;
    epoll_event timerEvent{};
    timerEvent.events = EPOLLIN | EPOLLET;
    timerEvent.data.ptr = &timerTag;
    if (::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, loop->wake_, &wakeEvent) != 0 ||
        ::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, loop->timer_, &timerEvent) != 0) {
        ec = lastError();
        return nullptr;
    }
    ec.clear();
    return loop;
}

Loop::~Loop() {
    freeRetired();
    closeFd(timer_);
    closeFd(wake_);
    closeFd(epoll_);
}

Loop* Loop::current() noexcept {
    return currentLoop;
}

void Loop::run() {
    Loop* outer = currentLoop;
    currentLoop = this;
    const std::uintptr_t outerBase = detail::stackBase;
    while (!stopped_.load(std::memory_order_acquire)) runOnce();
    if (flush_) flush_(flushContext_);
    detail::stackBase = outerBase;
    currentLoop = outer;
}

void Loop::stop() {
    stopped_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    // A full counter (never, in practice) still leaves the loop readable, so the wake-up is not lost.
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

void Loop::post(std::function<void()> fn) {
    bool wasEmpty;
    {
        std::lock_guard lock(postedMutex_);
        wasEmpty = posted_.empty();
        posted_.push_back(std::move(fn));
    }
    // Only the first function of a batch wakes the loop: the loop takes the whole queue at once, and
    // it empties the queue only after consuming the wake-up, so a later first function wakes it anew.
    if (wasEmpty) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    }
}

void Loop::startTimer(TimerNode& node, Clock::duration delay) {
    // Rounded up to the next tick from the exact present, so that a timer never expires early.
    using std::chrono::milliseconds;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto now = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    const auto due = now + (delay.count() > 0 ? delay : Clock::duration::zero());
    auto tick = std::chrono::duration_cast<milliseconds>(due);
    if (tick < due) tick += milliseconds(1);
    timers_.add(node, static_cast<std::uint64_t>(tick.count()));
}

std::error_code Loop::registerSocket(int fd, Registration& reg) {
    // Both directions, edge-triggered, for the socket's whole life: no call re-arms anything, and an
    // edge that comes while nothing waits is simply passed over, since every operation tries its call
    // before it waits.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &reg;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return lastError();
    return {};
}

std::error_code Loop::unregisterSocket(int fd) {
    if (::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr) != 0) return lastError();
    return {};
}

void Loop::armKernelTimer(std::uint64_t tick) {
    // An earlier setting that has not fired yet wakes the loop in time as it is: the loop then finds
    // nothing due and sets the timer anew. Most limits are cancelled long before they pass (a connect
    // limit ends with the connection made), so the deadline that was nearest is often gone by the
    // time the next one is armed, and setting the timer back and forth for each would cost a call.
    if (armedTick_ <= tick) return;
    itimerspec expiry{};
    expiry.it_value.tv_sec = static_cast<time_t>(tick / 1000);
    expiry.it_value.tv_nsec = static_cast<long>(tick % 1000) * 1000000;
    if (::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &expiry, nullptr) == 0) armedTick_ = tick;
}

void Loop::dispatch(Registration& reg, std::uint32_t events) {
    // An error or a hang-up ends a wait on either side: the retried call then reports it.
    constexpr std::uint32_t readable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    constexpr std::uint32_t writable = EPOLLOUT | EPOLLHUP | EPOLLERR;
    if ((events & writable) && reg.writer) {
        reg.writeReport = events;
        if (reg.writer->attempt(*reg.writer)) complete(*std::exchange(reg.writer, nullptr));
    }
    if (events & readable) {
        reg.mayRead = true;
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) reg.hungUp = true;
        if (reg.reader) {
            if (reg.reader->attempt(*reg.reader)) complete(*std::exchange(reg.reader, nullptr));
        } else if (reg.watch && reg.watch->listening) {
            // Last: the watcher may close the socket, which frees the registration.
            SocketWatch& watch = *reg.watch;
            watch.listening = false;
            watch.fire(watch.context, watch.tag, false);
        }
    }
}

void Loop::runPosted() {
    std::uint64_t count;
    [[maybe_unused]] const auto got = ::read(wake_, &count, sizeof count);
    {
        std::lock_guard lock(postedMutex_);
        runningPosted_.swap(posted_);
    }
    for (auto& fn : runningPosted_) fn();
    runningPosted_.clear();
}

void Loop::runOnce() {
    if constexpr (detail::transfersNest) {
        detail::stackBase = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    }
    running_.swap(ready_);
    for (std::coroutine_handle<> h : running_) h.resume();
    running_.clear();

    if (flush_) flush_(flushContext_);
    int timeout = 0;
    if (ready_.empty()) {
        const std::uint64_t next = timers_.nextExpiry();
        if (next == TimerWheel::never) {
            timeout = -1;
        } else if (next > tickNow()) {
            armKernelTimer(next);
            timeout = -1;
        }
    }
    epoll_event events[eventBatch];
    const int n = ::epoll_wait(epoll_, events, eventBatch, timeout);
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        void* data = events[i].data.ptr;
        if (data == &wakeTag) {
            woken = true;
        } else if (data == &timerTag) {
            // Nothing to read: the timerfd is edge-triggered and re-armed by its next setting, and the
            // wheel, not the expiry count, says what is due.
            armedTick_ = TimerWheel::never;
        } else {
            dispatch(*static_cast<Registration*>(data), events[i].events);
        }
    }
    // Every event this iteration took from epoll has been dispatched, so no registration retired by now
    // can be reached through one. Freed before the timers fire, a registration takes the limit of a
    // watch armed in it along: that limit must not fire for a socket that now belongs to another loop.
    freeRetired();
    if (woken) runPosted();
    timers_.advance(tickNow());
    timers_.fireDue();
}

void Loop::retire(Registration* reg) noexcept {
    reg->nextRetired = retired_.load(std::memory_order_relaxed);
    while (!retired_.compare_exchange_weak(reg->nextRetired, reg, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    }
}

void Loop::freeRetired() noexcept {
    if (!retired_.load(std::memory_order_relaxed)) return;
    Registration* reg = retired_.exchange(nullptr, std::memory_order_acquire);
    while (reg) {
        Registration* next = reg->nextRetired;
        detail::freeRegistration(reg);
        reg = next;
    }
}

namespace detail {

void resumeLater(std::coroutine_handle<> h) {
    currentLoop->schedule(h);
}

}  // namespace detail

}  // namespace runtime
