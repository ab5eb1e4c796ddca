#include "runtime/timer_wheel.hpp"

#include <algorithm>
#include <bit>

namespace runtime {

namespace {

void initList(TimerLink& head) noexcept {
    head.prev = head.next = &head;
}
bool isEmpty(const TimerLink& head) noexcept {
    return head.next == &head;
}

void append(TimerLink& head, TimerLink& node) noexcept {
    node.prev = head.prev;
    node.next = &head;
    head.prev->next = &node;
    head.prev = &node;
}

// Moves all of `from` to the end of `to`.
void spliceAll(TimerLink& from, TimerLink& to) noexcept {
    if (isEmpty(from)) return;
    from.next->prev = to.prev;
    to.prev->next = from.next;
    from.prev->next = &to;
    to.prev = from.prev;
    initList(from);
}

// Leaves every node of a list unlinked, so that none points into a wheel that is gone.
void detachAll(TimerLink& head) noexcept {
    TimerLink* node = head.next;
    while (node != &head) {
        TimerLink* next = node->next;
        node->prev = node->next = nullptr;
        node = next;
    }
    initList(head);
}

}  // namespace

TimerWheel::TimerWheel(std::uint64_t now) noexcept : now_(now) {
    for (auto& level : slots_) {
        for (auto& slot : level) initList(slot);
    }
    initList(due_);
}

TimerWheel::~TimerWheel() {
    for (auto& level : slots_) {
        for (auto& slot : level) detachAll(slot);
    }
    detachAll(due_);
}

void TimerWheel::add(TimerNode& node, std::uint64_t at) noexcept {
    node.cancel();
    node.at = std::min(at, now_ + maxDelay);
    place(node);
}

void TimerWheel::place(TimerNode& node) noexcept {
    if (node.at <= now_) {
        append(due_, node);
        return;
    }
    // The highest bit in which the deadline differs from now names the level: below it the two may
    // differ, above it they agree, so the slot at that level is ahead of now within the current span.
    const unsigned highBit = 63u - static_cast<unsigned>(std::countl_zero(node.at ^ now_));
    const unsigned level = std::min(highBit / bitsPerLevel, levelCount - 1);
    const unsigned index = static_cast<unsigned>(node.at >> (level * bitsPerLevel)) & (slotsPerLevel - 1);
    append(slots_[level][index], node);
    occupied_[level] |= std::uint64_t{1} << index;
}

bool TimerWheel::nextSlot(Slot& found) noexcept {
    for (unsigned level = 0; level < levelCount; ++level) {
        const unsigned shift = level * bitsPerLevel;
        const unsigned digit = static_cast<unsigned>(now_ >> shift) & (slotsPerLevel - 1);
        // Only slots after now's own hold timers: a timer in now's slot would share now's digits down
        // to this level and so sit at a lower one.
        std::uint64_t ahead =
            digit == slotsPerLevel - 1 ? 0 : occupied_[level] & (~std::uint64_t{0} << (digit + 1));
        while (ahead) {
            const unsigned index = static_cast<unsigned>(std::countr_zero(ahead));
            const std::uint64_t bit = std::uint64_t{1} << index;
            if (isEmpty(slots_[level][index])) {
                occupied_[level] &= ~bit;
                ahead &= ~bit;
                continue;
            }
            const unsigned spanShift = shift + bitsPerLevel;
            found = Slot{level, index, ((now_ >> spanShift) << spanShift) | (std::uint64_t{index} << shift)};
            return true;
        }
    }
    return false;
}

std::uint64_t TimerWheel::nextExpiry() noexcept {
    if (hasDue()) return now_;
    Slot slot;
    return nextSlot(slot) ? slot.start : never;
}

void TimerWheel::advance(std::uint64_t now) noexcept {
    Slot slot;
    // Step from one occupied slot to the next rather than tick by tick, so that a loop that slept for
    // minutes catches up in a few steps. Each step lands on a slot's start, where its timers either are
    // due (level 0) or fall to lower levels, and are met again in deadline order.
    while (nextSlot(slot) && slot.start <= now) {
        now_ = slot.start;
        TimerLink taken;
        initList(taken);
        spliceAll(slots_[slot.level][slot.index], taken);
        occupied_[slot.level] &= ~(std::uint64_t{1} << slot.index);
        while (!isEmpty(taken)) {
            auto& node = static_cast<TimerNode&>(*taken.next);
            node.cancel();
            place(node);
        }
    }
    now_ = std::max(now_, now);
}

void TimerWheel::fireDue() {
    TimerLink batch;
    initList(batch);
    spliceAll(due_, batch);
    // An expiry may cancel a timer still in the batch; it then leaves the batch like any list.
    while (!isEmpty(batch)) {
        auto& node = static_cast<TimerNode&>(*batch.next);
        node.cancel();
        node.onExpiry(node);
    }
}

}  // namespace runtime
