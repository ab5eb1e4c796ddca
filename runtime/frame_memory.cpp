#include "runtime/frame_memory.hpp"

#include <mutex>
#include <new>
#include <utility>

namespace runtime {

namespace {

// Frames come in few sizes (one per coroutine function). Classes go in steps of 16 bytes up to 512
// (registrations, most frames and an idle connection's record, which are many, so that little is lost
// to rounding) and in steps of 64 bytes up to 4 KiB (a request's frame on the server side, with its
// head, its writer and its body reader); larger frames are rare and go to the allocator.
constexpr std::size_t fineStep = 16;
constexpr std::size_t fineLimit = 512;
constexpr std::size_t coarseStep = 64;
constexpr std::size_t coarseLimit = 4096;
// The fine classes' blocks are cut from chunks of a page rather than each asked of the allocator,
// which would add a header of 16 bytes to each: a quarter more on a 64-byte block. Such a block never
// goes back to the allocator, only to a list, so a peak of these stays held; the allocator would keep
// most of it too, its small blocks scattered among those still in use.
constexpr std::size_t carvedClasses = fineLimit / fineStep;
constexpr std::size_t classCount = carvedClasses + (coarseLimit - fineLimit) / coarseStep;
constexpr std::size_t chunkBytes = 4096;
// Enough for the frames one loop has alive at once in a burst; beyond that memory of the coarse
// classes goes back to the allocator so that a peak of them is not held for ever.
constexpr std::size_t maxSparePerClass = 4096;

// AddressSanitizer finds a frame used after its end only if the frame really is freed; recycling would
// hide exactly the faults a sanitized build is run for.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool recycle = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool recycle = false;
#else
constexpr bool recycle = true;
#endif
#else
constexpr bool recycle = true;
#endif

struct FreeBlock {
    FreeBlock* next;
};

std::size_t classOf(std::size_t size) {
    if (size <= fineLimit) return size == 0 ? 0 : (size - 1) / fineStep;
    return carvedClasses + (size - fineLimit - 1) / coarseStep;
}
std::size_t blockSize(std::size_t c) {
    if (c < carvedClasses) return (c + 1) * fineStep;
    return fineLimit + (c - carvedClasses + 1) * coarseStep;
}
bool carved(std::size_t c) {
    return c < carvedClasses;
}

// A new chunk's blocks of class `c`, as a list.
FreeBlock* carveChunk(std::size_t c) {
    char* chunk = static_cast<char*>(::operator new(chunkBytes));
    FreeBlock* head = nullptr;
    for (std::size_t at = 0; at + blockSize(c) <= chunkBytes; at += blockSize(c)) {
        head = new (chunk + at) FreeBlock{head};
    }
    return head;
}

// The carved blocks of threads that have ended, for the threads that go on; and the lists of a thread
// whose own are gone, which may still free (or, rarely, need) a frame as it ends.
struct Pool {
    std::mutex mutex;
    FreeBlock* heads[carvedClasses] = {};
};
// Never destroyed: a thread may end after the process's statics are gone.
Pool& pool() {
    static Pool* const shared = new Pool;
    return *shared;
}

// Adds the list that starts at `first` to the pool's blocks of class `c`.
void giveToPool(std::size_t c, FreeBlock* first) {
    FreeBlock* last = first;
    while (last->next) last = last->next;
    Pool& p = pool();
    const std::lock_guard lock(p.mutex);
    last->next = p.heads[c];
    p.heads[c] = first;
}

// All the pool's blocks of class `c`, or null.
FreeBlock* takeFromPool(std::size_t c) {
    Pool& p = pool();
    const std::lock_guard lock(p.mutex);
    return std::exchange(p.heads[c], nullptr);
}

// Set once a thread's lists are gone: a frame can still be freed while the thread ends (a task
// destroyed with its loop), and is then handed to the allocator, or to the pool if carved.
thread_local bool listsGone = false;

struct Lists {
    FreeBlock* heads[classCount] = {};
    std::size_t counts[classCount] = {};

    ~Lists() {
        for (std::size_t c = 0; c < classCount; ++c) {
            FreeBlock* head = heads[c];
            if (!head) continue;
            if (carved(c)) {
                giveToPool(c, head);
                continue;
            }
            while (head) {
                FreeBlock* next = head->next;
                ::operator delete(head);
                head = next;
            }
        }
        listsGone = true;
    }
};

Lists* lists() {
    if (listsGone) return nullptr;
    thread_local Lists perThread;
    return &perThread;
}

// A carved block for a thread whose lists are gone.
void* carvedWithoutLists(std::size_t c) {
    FreeBlock* head = takeFromPool(c);
    if (!head) head = carveChunk(c);
    if (head->next) giveToPool(c, head->next);
    return head;
}

}  // namespace

void* allocateFrame(std::size_t size) {
    const std::size_t c = classOf(size);
    if (!recycle || c >= classCount) return ::operator new(size);
    Lists* own = lists();
    if (!own) return carved(c) ? carvedWithoutLists(c) : ::operator new(blockSize(c));
    if (!own->heads[c]) {
        if (!carved(c)) return ::operator new(blockSize(c));
        own->heads[c] = takeFromPool(c);
        if (!own->heads[c]) own->heads[c] = carveChunk(c);
    }
    FreeBlock* block = own->heads[c];
    own->heads[c] = block->next;
    if (!carved(c)) --own->counts[c];
    return block;
}

void freeFrame(void* block, std::size_t size) noexcept {
    const std::size_t c = classOf(size);
    if (!recycle || c >= classCount) {
        ::operator delete(block);
        return;
    }
    Lists* own = lists();
    if (own && (carved(c) || own->counts[c] < maxSparePerClass)) {
        own->heads[c] = new (block) FreeBlock{own->heads[c]};
        if (!carved(c)) ++own->counts[c];
    } else if (carved(c)) {
        giveToPool(c, new (block) FreeBlock{nullptr});
    } else {
        ::operator delete(block);
    }
}

}  // namespace runtime
