#include "http/text_arena.hpp"

#include <cstring>
#include <utility>

namespace http {

namespace {

// The blocks this thread gave back. Bounded, so that a burst of large heads does not leave the thread
// holding its peak; what is kept is freed with the thread.
class SpareBlocks {
  public:
    static constexpr size_t kLimit = 32;

    ~SpareBlocks() {
        for (size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
        gone = true;
    }
    void* take() { return count_ > 0 ? blocks_[--count_] : nullptr; }
    bool give(void* block) {
        if (count_ == kLimit) return false;
        blocks_[count_++] = block;
        return true;
    }

    // Set once the thread's list is gone: a block can still come back while the thread ends.
    static inline thread_local bool gone = false;

  private:
    void* blocks_[kLimit] = {};
    size_t count_ = 0;
};

SpareBlocks* spareBlocks() noexcept {
    if (SpareBlocks::gone) return nullptr;
    thread_local SpareBlocks perThread;
    return &perThread;
}

}  // namespace

void* takeArenaBlock() {
    if (SpareBlocks* spares = spareBlocks()) {
        if (void* block = spares->take()) return block;
    }
    return ::operator new(kArenaBlockBytes);
}

void giveArenaBlock(void* block) noexcept {
    SpareBlocks* spares = spareBlocks();
    if (!spares || !spares->give(block)) ::operator delete(block);
}

TextArena& TextArena::operator=(TextArena&& other) noexcept {
    if (this != &other) {
        release();
        newest_ = std::exchange(other.newest_, nullptr);
    }
    return *this;
}

char* TextArena::place(size_t n) {
    if (newest_ && newest_->size - newest_->used >= n) {
        char* at = reinterpret_cast<char*>(newest_) + newest_->used;
        newest_->used += n;
        return at;
    }
    const size_t need = sizeof(Block) + n;
    const bool standard = need <= kArenaBlockBytes;
    void* memory = standard ? takeArenaBlock() : ::operator new(need);
    Block* block = ::new (memory) Block{nullptr, standard ? kArenaBlockBytes : need, need};
    if (!standard && newest_) {
        // A block of its own goes behind the newest one, whose room is still there for what follows.
        block->older = newest_->older;
        newest_->older = block;
    } else {
        block->older = newest_;
        newest_ = block;
    }
    return reinterpret_cast<char*>(block) + sizeof(Block);
}

std::string_view TextArena::copy(std::string_view s) {
    if (s.empty()) return {};
    char* at = place(s.size());
    std::memcpy(at, s.data(), s.size());
    return {at, s.size()};
}

void TextArena::release() noexcept {
    while (newest_) {
        Block* older = newest_->older;
        if (newest_->size == kArenaBlockBytes) {
            giveArenaBlock(newest_);
        } else {
            ::operator delete(newest_);
        }
        newest_ = older;
    }
}

}  // namespace http
