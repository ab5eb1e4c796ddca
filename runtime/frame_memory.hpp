// Memory for coroutine frames and other small per-connection records, kept in free lists per thread.
// Each loop runs on one thread of its own and everything of a loop runs there, so a per-thread list is
// a per-loop list that needs no lock. A block freed on another thread than the one that allocated it
// simply joins that thread's lists: the memory is the process's and can serve any thread. Small blocks
// are cut from larger chunks and never go back to the allocator (frame_memory.cpp).
#pragma once

#include <cstddef>

namespace runtime {

// Never returns null: a process out of memory ends as it would with operator new.
void* allocateFrame(std::size_t size);
// `size` must be the size the block was allocated with (coroutine frames are freed with their size).
void freeFrame(void* block, std::size_t size) noexcept;

}  // namespace runtime
