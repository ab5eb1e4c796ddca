#include "runtime/frame_memory.hpp"

#include <new>

namespace runtime {

namespace {

// Frames come in few sizes (one per coroutine function), so classes of 64 bytes waste little and keep
// blocks of nearby sizes interchangeable. Larger frames are rare and go to the allocator.
constexpr std::size_t granule = 64;
// Up to 4 KiB: a request's frame on the server side holds its head, its writer and its body reader.
constexpr std::size_t classCount = 64;
// Enough for the frames one loop has alive at once in a burst; beyond that memory goes back to the
// allocator so that a peak is not held for ever.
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

// Set once a thread's lists are gone: a frame can still be freed while the thread ends (a task
// destroyed with its loop), and is then handed to the allocator.
thread_local bool listsGone = false;

struct Lists {
    FreeBlock* heads[classCount] = {};
    std::size_t counts[classCount] = {};

    ~Lists() {
        for (FreeBlock* head : heads) {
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
    if (!recycle || listsGone) return nullptr;
    thread_local Lists perThread;
    return &perThread;
}

std::size_t classOf(std::size_t size) {
    return size == 0 ? 0 : (size - 1) / granule;
}

}  // namespace

void* allocateFrame(std::size_t size) {
    const std::size_t c = classOf(size);
    if (c >= classCount) return ::operator new(size);
    if (Lists* own = lists(); own && own->heads[c]) {
        FreeBlock* block = own->heads[c];
        own->heads[c] = block->next;
        --own->counts[c];
        return block;
    }
    return ::operator new((c + 1) * granule);
}

void freeFrame(void* block, std::size_t size) noexcept {
    const std::size_t c = classOf(size);
    if (c < classCount) {
        if (Lists* own = lists(); own && own->counts[c] < maxSparePerClass) {
            own->heads[c] = new (block) FreeBlock{own->heads[c]};
            ++own->counts[c];
            return;
        }
    }
    ::operator delete(block);
}

}  // namespace runtime
