// Text that stays where it was put for as long as its arena lives, so that views of it may be kept.
#pragma once

#include <cstddef>
#include <new>
#include <string_view>

namespace http {

// Memory comes in blocks of this size, and the blocks a thread gives back are kept for its next arena:
// a head is parsed, relayed and dropped on one loop thread, so in the steady state no head costs an
// allocation.
inline constexpr size_t kArenaBlockBytes = 2048;
void* takeArenaBlock();
void giveArenaBlock(void* block) noexcept;

// An allocator for containers that belong to a head, such as the list of its fields: what fits in one
// block takes a spare block, anything larger goes to the general allocator.
template <class T>
struct ArenaBlockAllocator {
    using value_type = T;
    ArenaBlockAllocator() = default;
    template <class U>
    ArenaBlockAllocator(const ArenaBlockAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n * sizeof(T) <= kArenaBlockBytes) return static_cast<T*>(takeArenaBlock());
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n * sizeof(T) <= kArenaBlockBytes) {
            giveArenaBlock(p);
        } else {
            ::operator delete(p);
        }
    }
    template <class U>
    bool operator==(const ArenaBlockAllocator<U>&) const noexcept {
        return true;
    }
};

class TextArena {
  public:
    TextArena() = default;
    ~TextArena() { release(); }
    TextArena(TextArena&& other) noexcept : newest_(other.newest_) { other.newest_ = nullptr; }
    TextArena& operator=(TextArena&& other) noexcept;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;

    // `n` bytes to write into, which stay where they are until the arena is cleared or gone.
    char* place(size_t n);
    std::string_view copy(std::string_view s);
    // Forgets everything put so far; every view of it is then void.
    void clear() { release(); }

  private:
    struct Block {
        Block* older;
        size_t size;  // of the whole block, this header included
        size_t used;  // bytes of the block taken, this header included
    };
    void release() noexcept;

    Block* newest_ = nullptr;
};

}  // namespace http
