// The records a pending socket operation and a registered socket share with the loop. Each operation
// tries its system call first; only when the kernel answers EAGAIN does it park here, and the loop
// tries the call again when the socket's side becomes ready, resuming the waiting task once the
// operation is complete. The loop thereby completes operations rather than reporting readiness, which
// is what lets a completion-based backend take its place under the same interface.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "runtime/timer_wheel.hpp"

namespace runtime {

struct IoOp;

// What an operation does at the turns of its life: one table for each kind of operation, so that an
// operation carries a single pointer for all of it (an idle connection's record is mostly one).
struct IoOpKind {
    // Tries the system call again; true once the operation is finished (its result stored in the
    // awaiter that embeds the operation), false to keep waiting.
    bool (*attempt)(IoOp&) = nullptr;
    // Set for an operation that does not end the usual way when cancelled (a splice, which holds a
    // side it is not waiting on): called in place of completing it, after it has left its slot.
    void (*onCancel)(IoOp&) = nullptr;
    // Set for a receive that a completion-based backend can finish itself, with bytes it received into
    // a block of the loop's: hands it the block (`size` bytes; 0 and possibly no block at the end of
    // the stream). Such a receive, once in the ring, ends only by its completion: a cancel asks the
    // kernel to end it, and the bytes it may have taken meanwhile are the receive's, not lost.
    void (*deliver)(IoOp&, char* block, std::size_t size) = nullptr;
    // Set for an operation that no coroutine waits in: called by the loop in place of resuming a
    // waiter once the operation is complete. It may free the operation, and touch nothing else of the
    // loop's or the socket's (the loop is in the middle of its work): what is to follow goes in a task
    // it schedules.
    void (*then)(IoOp&) = nullptr;
};

struct IoOp {
    const IoOpKind* kind = nullptr;
    std::coroutine_handle<> waiter;
    std::error_code ec;
    // Waiting for its side to become ready, as opposed to holding the side (a splice's claim): a
    // backend that hears of readiness only when it asks asks for this one. Last, so that an awaiter's
    // own small fields fill the padding after it.
    bool parked = false;
};

// A watch over a socket that nobody reads: `fire` runs on the socket's loop when its read side becomes
// ready with no receive pending (the watch then stops listening, its limit still running, until the
// watcher resumes it), or when the watch's limit passes (`expired`, and the watch is over). `context` and
// `tag` are the watcher's, handed back as they were: a watcher that may have lost the socket to another loop
// meanwhile names it by them rather than by a pointer into it. From `fire` the watcher may close the
// socket it watches, but no other: an event of another socket may be about to be dispatched in the
// same iteration.
struct SocketWatch {
    using Fire = void (*)(void* context, std::uint64_t tag, bool expired);
    Fire fire = nullptr;     // null: no watch
    bool listening = false;  // read-side readiness fires it (the limit always does)
    void* context = nullptr;
    std::uint64_t tag = 0;
    struct Limit : TimerNode {
        SocketWatch* owner = nullptr;
    } limit;
};

// One per socket for each loop it is registered with; the epoll registration points at it. One
// operation at most per side, so that two sends never interleave their bytes and two receives never
// split a stream. A socket that moves to another loop leaves its old registration to the old loop,
// which frees it once no event it reported can still be dispatched (Loop::retire).
struct Registration {
    IoOp* reader = nullptr;
    IoOp* writer = nullptr;
    // False once a receive found the socket empty (it would block, or took less than it had room
    // for) and no readable event has come since: the next receive then waits for that event instead
    // of asking the kernel first. Bytes that arrive later are announced by an event of their own. A
    // receive that took less than there was room for may still leave the end of the stream (or an
    // error) behind it, whose event may have come and gone already; so once the far end has been
    // seen closing, receives always ask first.
    bool mayRead = true;
    bool hungUp = false;
    bool viaEpoll = false;  // a listening socket on a loop on io_uring (Loop::registerSocket)
    // Taken over from another loop, whose ring may still hold the socket's file (in a poll it freed
    // no time to take back yet): a close must end the connection itself, not leave that to the last
    // hold on the file.
    bool fromAnotherLoop = false;
    // The readiness report (epoll's bits) that last found a write-side operation waiting, for one
    // that can finish on what the report says (a connect).
    std::uint32_t writeReport = 0;
    // Made on the first watch and kept until the registration goes: most sockets (every client
    // connection) are never watched, and an idle one should cost no more than it must.
    SocketWatch* watch = nullptr;
    Registration* nextRetired = nullptr;  // in the old loop's list of registrations to free

    // In the loop's list of registrations its ring may name (asked for a side), which the loop lets
    // go of when it ends: a socket may be closed after its loop is gone, and then frees its own.
    Registration* askedPrev = nullptr;
    Registration* askedNext = nullptr;
    // For a loop on io_uring, which is asked for readiness each time rather than told for the
    // socket's life: the descriptor, the sides it is asked for now, and whether the socket is gone
    // (closed, or moved to another loop), so that the registration is freed once nothing the ring
    // still holds can name it.
    int fd = -1;
    std::uint8_t asked = 0;  // 1: read, 2: write (polls); 4: a receive into the loop's buffers
    bool released = false;
    bool inDispatch = false;
    bool early = false;  // made before the loop's ring, which asks for it once it is there
};
// Every client connection has one, idle or not, and an idle one costs little else.
static_assert(sizeof(Registration) <= 64);

enum class Side : std::uint8_t { Read, Write };

namespace detail {
// Registrations come from the per-thread free lists, as frames do.
Registration* newRegistration();
void freeRegistration(Registration* reg) noexcept;
}  // namespace detail

}  // namespace runtime
