#include "runtime/receive_buffer.hpp"

#include <vector>

namespace runtime {

namespace {

// Enough for the connections one loop has receiving at the same moment in the usual case; beyond that
// memory goes back to the allocator, so a burst does not leave the process holding its peak.
constexpr std::size_t maxSpare = 64;

// Set once a thread's spares are gone: a buffer can still be released while the thread ends.
thread_local bool sparesGone = false;

struct Spares {
    std::vector<char*> blocks;
    Spares() { blocks.reserve(maxSpare); }
    ~Spares() {
        for (char* block : blocks) delete[] block;
        sparesGone = true;
    }
};

Spares* spares() {
    if (sparesGone) return nullptr;
    thread_local Spares perThread;
    return &perThread;
}

}  // namespace

char* ReceiveBuffer::takeBlock() {
    Spares* own = spares();
    if (!own || own->blocks.empty()) return new char[capacity];
    char* block = own->blocks.back();
    own->blocks.pop_back();
    return block;
}

void ReceiveBuffer::giveBlock(char* block) noexcept {
    Spares* own = spares();
    if (own && own->blocks.size() < maxSpare) {
        own->blocks.push_back(block);  // within the reserved room, so this cannot throw
        return;
    }
    delete[] block;
}

void ReceiveBuffer::release() noexcept {
    if (block_) giveBlock(block_);
    block_ = nullptr;
    size_ = 0;
}

}  // namespace runtime
