// The records a pending socket operation and a registered socket share with the loop. Each operation
// tries its system call first; only when the kernel answers EAGAIN does it park here, and the loop
// tries the call again when the socket's side becomes ready, resuming the waiting task once the
// operation is complete. The loop thereby completes operations rather than reporting readiness, which
// is what lets a completion-based backend take its place under the same interface.
#pragma once

#include <coroutine>
#include <system_error>

namespace runtime {

struct IoOp {
    // Tries the system call again; true once the operation is finished (its result stored in the
    // awaiter that embeds this record), false to keep waiting.
    bool (*attempt)(IoOp&) = nullptr;
    std::coroutine_handle<> waiter;
    std::error_code ec;
    // Set by an operation that does not end the usual way when cancelled (a splice, which holds a
    // side it is not waiting on): called in place of completing it, after it has left its slot.
    void (*onCancel)(IoOp&) = nullptr;
};

// One per socket for its whole life; the epoll registration points at it. One operation at most per
// side, so that two sends never interleave their bytes and two receives never split a stream.
struct Registration {
    IoOp* reader = nullptr;
    IoOp* writer = nullptr;
};

enum class Side { Read, Write };

}  // namespace runtime
