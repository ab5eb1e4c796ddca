// Things kept per thread between uses, so that the next user on the same thread takes them again
// instead of asking the allocator. Each loop runs on one thread, so a per-thread list needs no lock; a
// thing given back on another thread than the one it came from joins that thread's list, if it has one.
#pragma once

#include <cstddef>
#include <utility>

namespace runtime {

// At most `limit` things of type `T` are kept; beyond that memory goes back to the allocator, so a
// burst does not leave the process holding its peak. `T` owns what it holds (a string, a unique_ptr),
// so what the list does not keep is freed on the way out, and what it keeps is freed with the thread.
// `Tag` tells apart lists of the same type that must not mix.
template <typename T, std::size_t limit, typename Tag = T>
class SpareList {
  public:
    // A spare one, or an empty `T` when none is: the caller then allocates.
    static T take() {
        List* own = list();
        if (!own) return T{};
        own->took = true;
        if (own->count == 0) return T{};
        return std::move(own->items[--own->count]);
    }

    // Keeps `item` for a later take when there is room, or frees it. A thread that never took one
    // keeps nothing: a helper thread that only ever lets things go must not hold on to them.
    static void give(T item) noexcept {
        List* own = list();
        if (own && own->took && own->count < limit) own->items[own->count++] = std::move(item);
    }

  private:
    // A fixed array: taking and giving are a move each, with no growth to check.
    struct List {
        T items[limit];
        std::size_t count = 0;
        bool took = false;
        ~List() { gone = true; }
    };

    // Set once the thread's list is gone: a thing can still come back while the thread ends (a frame
    // destroyed with its loop), and is then simply freed.
    static inline thread_local bool gone = false;

    static List* list() noexcept {
        if (gone) return nullptr;
        thread_local List perThread;
        return &perThread;
    }
};

}  // namespace runtime
