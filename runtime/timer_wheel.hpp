// A hierarchical timer wheel: every timer of a loop, with O(1) arming and O(1) cancelling, and the
// nearest deadline at hand for the one kernel timer the loop keeps armed.
//
// Why a wheel and not a heap: most timers here are limits that are cancelled long before they expire
// (an idle watch ends when its connection is used, a connect limit when the connection is made). A
// heap pays O(log n) for each such cancel, or keeps dead entries until their time; the wheel unlinks a
// node from a list.
//
// Time is counted in ticks of one millisecond on the monotonic clock. Level L has 64 slots of 64^L
// ticks each; a timer sits at the lowest level whose slot holds its deadline within the current span
// of the level above, so that reaching a slot of a higher level spreads its timers over the lower
// levels, and level 0 fires them in deadline order. Ticks are absolute (the monotonic clock counts
// from boot), and seven levels cover 2^42 ticks, 139 years of uptime.
#pragma once

#include <cstdint>
#include <limits>

namespace runtime {

struct TimerLink {
    TimerLink* prev = nullptr;
    TimerLink* next = nullptr;
};

// A timer, embedded in whatever waits for it. It must stay where it is while armed; its destructor
// disarms it.
struct TimerNode : TimerLink {
    std::uint64_t at = 0;  // the tick it is due at
    // Runs on the loop's thread when the timer expires, after the node has been disarmed.
    void (*onExpiry)(TimerNode&) = nullptr;

    TimerNode() = default;
    TimerNode(const TimerNode&) = delete;
    TimerNode& operator=(const TimerNode&) = delete;
    ~TimerNode() { cancel(); }

    bool armed() const noexcept { return next != nullptr; }
    // O(1): the node leaves whichever list holds it. A slot left empty is noticed by the wheel later.
    void cancel() noexcept {
        if (!next) return;
        prev->next = next;
        next->prev = prev;
        prev = next = nullptr;
    }
};

class TimerWheel {
  public:
    static constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    // Longer delays are shortened to this (49 days); nothing of ours waits that long.
    static constexpr std::uint64_t maxDelay = std::uint64_t{1} << 32;

    explicit TimerWheel(std::uint64_t now) noexcept;
    ~TimerWheel();
    TimerWheel(const TimerWheel&) = delete;
    TimerWheel& operator=(const TimerWheel&) = delete;

    // Arms `node` (disarming it first) for tick `at`; a tick already passed makes it due at once.
    void add(TimerNode& node, std::uint64_t at) noexcept;
    // The earliest tick at which a timer may be due: exact for the nearest timer when it is within 64
    // ticks, otherwise the start of its slot, which is earlier. `never` when no timer is armed.
    std::uint64_t nextExpiry() noexcept;
    // Moves every timer due by tick `now` to the due list, in deadline order.
    void advance(std::uint64_t now) noexcept;
    bool hasDue() const noexcept { return due_.next != &due_; }
    // Runs the expiry of each timer that was due when called. Timers armed meanwhile for a passed
    // tick wait for the next call, so that one that re-arms itself cannot hold the loop.
    void fireDue();
    std::uint64_t now() const noexcept { return now_; }

  private:
    static constexpr unsigned bitsPerLevel = 6;
    static constexpr unsigned slotsPerLevel = 1u << bitsPerLevel;
    static constexpr unsigned levelCount = 7;

    struct Slot {
        unsigned level;
        unsigned index;
        std::uint64_t start;
    };
    // The first non-empty slot ahead of now_, at the lowest level that has one.
    bool nextSlot(Slot& found) noexcept;
    void place(TimerNode& node) noexcept;

    TimerLink slots_[levelCount][slotsPerLevel];
    // A set bit may belong to a slot emptied by cancels since; nextSlot() clears it when it meets one.
    std::uint64_t occupied_[levelCount] = {};
    TimerLink due_;
    std::uint64_t now_;
};

}  // namespace runtime
