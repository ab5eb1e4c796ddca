#include "runtime/loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

#include "runtime/receive_buffer.hpp"
#include "runtime/task.hpp"
#include "runtime/uring.hpp"

namespace runtime {

namespace {

thread_local Loop* currentLoop = nullptr;

// The epoll data of the two descriptors that are not sockets; a socket's is its Registration.
char wakeTag;
char timerTag;

// A socket's registration: both directions, edge-triggered, for the socket's whole life. No call
// re-arms anything, and an edge that comes while nothing waits is simply passed over, since every
// operation tries its call before it waits.
constexpr std::uint32_t socketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP;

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

Backend Loop::defaultBackend() noexcept {
    return ioUringUsable() ? Backend::IoUring : Backend::Epoll;
}

std::unique_ptr<Loop> Loop::create(std::error_code& ec) {
    return create(ec, defaultBackend());
}

std::unique_ptr<Loop> Loop::create(std::error_code& ec, Backend backend) {
    std::unique_ptr<Loop> loop(new Loop());
    loop->uring_ = backend == Backend::IoUring && ioUringUsable();
    // The epoll set is made either way: a loop that cannot have its ring after all runs on it.
    loop->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop->epoll_ < 0) {
        ec = lastError();
        return nullptr;
    }
    // The ring reads the wake-up counter as an operation of its own, which on a non-blocking
    // descriptor would end at once with EAGAIN instead of waiting for a write.
    loop->wake_ = ::eventfd(0, loop->uring_ ? EFD_CLOEXEC : EFD_NONBLOCK | EFD_CLOEXEC);
    loop->timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (loop->wake_ < 0 || loop->timer_ < 0) {
        ec = lastError();
        return nullptr;
    }
    // On io_uring the ring reads the wake-up counter and bounds its waits itself.
    if (!loop->uring_) {
        ec = loop->addToEpoll(loop->wake_, &wakeTag, EPOLLIN);
        if (!ec) ec = loop->addToEpoll(loop->timer_, &timerTag, EPOLLIN);
        if (ec) return nullptr;
    }
    ec.clear();
    return loop;
}

std::error_code Loop::addToEpoll(int fd, void* data, std::uint32_t events) noexcept {
    epoll_event ev{};
    ev.events = events | EPOLLET;
    ev.data.ptr = data;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return lastError();
    return {};
}

Loop::~Loop() {
    freeRetired();
    // The ring ends with the loop, and with it everything it could report: a released registration
    // is freed now, and an open socket's is left to the socket.
    while (Registration* reg = asked_) {
        unlinkAsked(*reg);
        reg->asked = 0;
        if (reg->released) detail::freeRegistration(reg);
    }
    for (Registration* reg : early_) reg->early = false;
    ring_.reset();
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
    if (uring_ && !ring_) startRing();
    while (!stopped_.load(std::memory_order_acquire)) runOnce();
    // The last turn's closes, among what it queued, go to the kernel now: no turn follows to take
    // them.
    if (ring_) ring_->submit();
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

void Loop::startRing() {
    std::error_code ec;
    ring_.reset(Ring::create(ec));
    if (!ring_) {
        // No ring on this thread after all: epoll serves, as it would have from the start.
        uring_ = false;
        ::fcntl(wake_, F_SETFL, ::fcntl(wake_, F_GETFL) | O_NONBLOCK);
        addToEpoll(wake_, &wakeTag, EPOLLIN);
        addToEpoll(timer_, &timerTag, EPOLLIN);
        for (Registration* reg : early_) addToEpoll(reg->fd, reg, socketEvents);
    } else {
        ring_->readCounter(wake_, wakeCounter_);
        ring_->pollFor(epoll_, POLLIN, static_cast<std::uint64_t>(Ring::Tag::Epoll));
        for (Registration* reg : early_) askWhatWaits(*reg);
    }
    for (Registration* reg : early_) reg->early = false;
    early_.clear();
}

namespace {

std::uint64_t ringData(Registration* reg, Ring::Tag tag) {
    return reinterpret_cast<std::uintptr_t>(reg) | static_cast<std::uint64_t>(tag);
}

std::uint64_t ringData(Registration* reg, Side side) {
    return ringData(reg, side == Side::Read ? Ring::Tag::ReadReady : Ring::Tag::WriteReady);
}

std::uint8_t sideBit(Side side) {
    return side == Side::Read ? 1 : 2;
}

// In Registration::asked: a receive into the loop's buffers, rather than a poll, is in the ring.
constexpr std::uint8_t receiveBit = 4;

// A receive waits on `reg` that the ring can finish itself, bytes and all.
bool receivesInRing(const Registration& reg) {
    return reg.reader && reg.reader->parked && reg.reader->kind->deliver;
}

}  // namespace

void Loop::askRing(Registration& reg, Side side) noexcept {
    if (reg.viaEpoll) return;
    // A receive the ring can finish is given to it whole, which saves the call that would follow
    // the readiness; whatever else waits is asked for by a poll.
    const bool receive = side == Side::Read && receivesInRing(reg);
    const std::uint8_t bit = receive ? receiveBit : sideBit(side);
    if (reg.asked & bit) return;
    if (!reg.asked) {
        reg.askedPrev = nullptr;
        reg.askedNext = asked_;
        if (asked_) asked_->askedPrev = &reg;
        asked_ = &reg;
    }
    reg.asked |= bit;
    if (receive) {
        ring_->receive(reg.fd, ringData(&reg, Ring::Tag::Received));
    } else {
        ring_->pollFor(reg.fd, side == Side::Read ? POLLIN | POLLRDHUP : POLLOUT, ringData(&reg, side));
    }
}

void Loop::closeSocket(Loop* loop, int fd, bool listening) noexcept {
    // A close costs no call of its own on io_uring; the descriptor's number is only free for reuse a
    // little later, when the turn's submission reaches the kernel. A listening socket stops
    // listening the moment it is closed, as its users expect of a port.
    if (!listening && loop && loop == currentLoop && loop->ring_) {
        loop->ring_->close(fd);
    } else {
        ::close(fd);
    }
}

bool Loop::cancelInRing(Registration& reg) noexcept {
    if (!(reg.asked & receiveBit)) return false;
    // Asked once: the receive keeps its slot until its completion, which says how it ended.
    if (reg.reader->ec != std::errc::operation_canceled) {
        reg.reader->ec = std::make_error_code(std::errc::operation_canceled);
        ring_->cancel(ringData(&reg, Ring::Tag::Received));
    }
    return true;
}

void Loop::answered(Registration& reg, std::uint8_t bit) noexcept {
    reg.asked &= static_cast<std::uint8_t>(~bit);
    if (!reg.asked) unlinkAsked(reg);
}

void Loop::receivedFromRing(Registration& reg, int result, std::uint32_t flags) {
    answered(reg, receiveBit);
    char* const block = ring_->takeReceived(result, flags);
    // The receive that asked is still in its slot: nothing takes it out but this completion.
    IoOp& op = *reg.reader;
    if (result == -ENOBUFS && !reg.released) {
        // More receives completed at once than the ring had buffers: this one tries its call, out of
        // its slot meanwhile, for the same reason as below.
        reg.reader = nullptr;
        if (op.ec != std::errc::operation_canceled && !op.kind->attempt(op)) {
            reg.reader = &op;
            askWhatWaits(reg);
            return;
        }
    } else if (result >= 0 && !reg.released) {
        // Out of its slot first: what the receive learns of the socket may ask the ring again.
        reg.reader = nullptr;
        op.ec.clear();
        op.kind->deliver(op, block, static_cast<std::size_t>(result));
    } else {
        reg.reader = nullptr;
        if (block) ReceiveBuffer::giveBlock(block);
        op.ec = result < 0 && result != -ECANCELED ? std::error_code(-result, std::system_category())
                                                   : std::make_error_code(std::errc::operation_canceled);
    }
    complete(op);
    if (reg.released && !reg.asked) detail::freeRegistration(&reg);
}

void Loop::unlinkAsked(Registration& reg) noexcept {
    if (reg.askedPrev) {
        reg.askedPrev->askedNext = reg.askedNext;
    } else {
        asked_ = reg.askedNext;
    }
    if (reg.askedNext) reg.askedNext->askedPrev = reg.askedPrev;
    reg.askedPrev = reg.askedNext = nullptr;
}

void Loop::readyFromRing(Registration& reg, Side side, int result) {
    answered(reg, sideBit(side));
    if (reg.released) {
        if (!reg.asked) detail::freeRegistration(&reg);
        return;
    }
    // The bits of poll(2) are epoll's. A failed poll (none is expected) lets the waiting operation
    // try its call, which then reports what is wrong.
    std::uint32_t events = static_cast<std::uint32_t>(result);
    if (result < 0) events = side == Side::Read ? EPOLLIN : EPOLLOUT;
    reg.inDispatch = true;
    dispatch(reg, events);
    reg.inDispatch = false;
    if (reg.released) {
        if (!reg.asked) detail::freeRegistration(&reg);
        return;
    }
    // Whatever still waits (a receive that found nothing after all, the other side's operation, a
    // watch resumed) is asked for again: the ring reports each readiness once.
    askWhatWaits(reg);
}

void Loop::askWhatWaits(Registration& reg) noexcept {
    if ((reg.reader && reg.reader->parked) || (!reg.reader && reg.watch && reg.watch->listening)) {
        askRing(reg, Side::Read);
    }
    if (reg.writer && reg.writer->parked) askRing(reg, Side::Write);
}

void Loop::release(Registration* reg) noexcept {
    if (!reg) return;
    if (ring_) {
        if (reg->asked & 1) ring_->cancel(ringData(reg, Side::Read));
        if (reg->asked & 2) ring_->cancel(ringData(reg, Side::Write));
        if (reg->asked || reg->inDispatch) {
            // Freed when the ring reports the last of it, or by the dispatch under way.
            reg->released = true;
            if (reg->watch) reg->watch->limit.cancel();
            return;
        }
    } else if (reg->early) {
        std::erase(early_, reg);
    }
    detail::freeRegistration(reg);
}

std::error_code Loop::registerSocket(int fd, Registration& reg, bool listening) {
    reg.fd = fd;
    reg.viaEpoll = uring_ && listening;
    if (uring_ && !listening) {
        if (!ring_) {
            reg.early = true;
            early_.push_back(&reg);
        }
        return {};
    }
    return addToEpoll(fd, &reg, socketEvents);
}

std::error_code Loop::unregisterSocket(int fd) {
    if (uring_) return {};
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
        if (reg.writer->kind->attempt(*reg.writer)) complete(*std::exchange(reg.writer, nullptr));
    }
    if (events & readable) {
        reg.mayRead = true;
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) reg.hungUp = true;
        if (reg.reader) {
            // A receive in the ring takes its bytes itself; another call here would take them first.
            if (!(reg.asked & receiveBit) && reg.reader->kind->attempt(*reg.reader))
                complete(*std::exchange(reg.reader, nullptr));
        } else if (reg.watch && reg.watch->listening) {
            // Last: the watcher may close the socket, which frees the registration.
            SocketWatch& watch = *reg.watch;
            watch.listening = false;
            watch.fire(watch.context, watch.tag, false);
        }
    }
}

void Loop::runPosted() {
    // The ring's read has taken the counter already.
    if (!ring_) {
        std::uint64_t count;
        [[maybe_unused]] const auto got = ::read(wake_, &count, sizeof count);
    }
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
        const std::uint64_t now = tickNow();
        if (next == TimerWheel::never) {
            timeout = -1;
        } else if (next > now) {
            if (ring_) {
                timeout = static_cast<int>(std::min<std::uint64_t>(next - now, INT_MAX));
            } else {
                armKernelTimer(next);
                timeout = -1;
            }
        }
    }
    const bool woken = ring_ ? waitRing(timeout) : waitEpoll(timeout);
    // Every event this iteration took from the kernel has been dispatched, so no registration
    // retired by now can be reached through one. Freed before the timers fire, a registration takes
    // the limit of a watch armed in it along: that limit must not fire for a socket that now belongs
    // to another loop.
    freeRetired();
    if (woken) runPosted();
    timers_.advance(tickNow());
    timers_.fireDue();
}

bool Loop::waitEpoll(int timeoutMs) {
    epoll_event events[eventBatch];
    const int n = ::epoll_wait(epoll_, events, eventBatch, timeoutMs);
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
    return woken;
}

bool Loop::waitRing(int timeoutMs) {
    ring_->enter(timeoutMs);
    // A registration retired by another loop's take-over is marked released before anything the
    // ring reports of it is looked at: a poll this loop armed may complete for bytes meant for the
    // other loop, and is then stale. (Released is not freed: the ring may still name it.)
    freeRetired();
    struct Turn {
        Loop& loop;
        bool woken = false;
        bool epollReady = false;
    } turn{*this};
    ring_->drain(
        [](void* context, std::uint64_t data, int result, std::uint32_t flags) {
            Turn& t = *static_cast<Turn*>(context);
            auto* reg = reinterpret_cast<Registration*>(static_cast<std::uintptr_t>(data & ~Ring::tagMask));
            switch (static_cast<Ring::Tag>(data & Ring::tagMask)) {
                case Ring::Tag::Wake:
                    t.woken = true;
                    break;
                case Ring::Tag::ReadReady:
                    t.loop.readyFromRing(*reg, Side::Read, result);
                    break;
                case Ring::Tag::WriteReady:
                    t.loop.readyFromRing(*reg, Side::Write, result);
                    break;
                case Ring::Tag::Received:
                    t.loop.receivedFromRing(*reg, result, flags);
                    break;
                case Ring::Tag::Epoll:
                    t.epollReady = true;
                    break;
                case Ring::Tag::Ignore:
                    break;
            }
        },
        &turn);
    if (turn.woken) ring_->readCounter(wake_, wakeCounter_);
    if (turn.epollReady) {
        turn.woken |= waitEpoll(0);
        ring_->pollFor(epoll_, POLLIN, static_cast<std::uint64_t>(Ring::Tag::Epoll));
    }
    return turn.woken;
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
        release(reg);
        reg = next;
    }
}

namespace detail {

void resumeLater(std::coroutine_handle<> h) {
    currentLoop->schedule(h);
}

}  // namespace detail

}  // namespace runtime
