// Things kept per thread between uses, so that the next user on the same thread takes them again
// instead of asking the allocator. Each loop runs on one thread, so a per-thread list needs no lock; a
// thing given back on another thread than the one it came from joins that thread's list, if it has one.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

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
        // The room is reserved here rather than in give, which must not throw.
        own->items.reserve(limit);
        if (own->items.empty()) return T{};
        T item = std::move(own->items.back());
        own->items.pop_back();
        return item;
    }

    // Keeps `item` for a later take when there is room, or frees it. A thread that never took one has
    // no room reserved, and keeps nothing.
    static void give(T item) noexcept {
        List* own = list();
        if (own && own->items.size() < limit && own->items.size() < own->items.capacity())
            own->items.push_back(std::move(item));  // within the reserved room, so this cannot throw
    }

  private:
    struct List {
        std::vector<T> items;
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
