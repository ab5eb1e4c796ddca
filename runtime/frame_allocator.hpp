// A standard allocator over the per-thread frame lists (frame_memory.hpp), for the small records an
// exchange shares between its tasks (std::allocate_shared), so that they cost no call into the general
// allocator once the lists hold blocks of their size.
#pragma once

#include <cstddef>

#include "runtime/frame_memory.hpp"

namespace runtime {

template <class T>
struct FrameAllocator {
    using value_type = T;

    FrameAllocator() = default;
    template <class U>
    FrameAllocator(const FrameAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(allocateFrame(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { freeFrame(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const FrameAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace runtime
