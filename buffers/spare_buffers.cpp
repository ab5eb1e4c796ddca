#include "buffers/spare_buffers.hpp"

#include <vector>

namespace buffers {

namespace {

// Enough for the exchanges one thread has in flight at once in the usual case; beyond that memory goes
// back to the allocator, so a burst does not leave the process holding its peak.
constexpr size_t maxSpare = 32;
// A string grown by an unusually large head is not worth keeping.
constexpr size_t maxSpareCapacity = 64 * 1024;
// Relay blocks are large, and an exchange holds one only while it copies a body.
constexpr size_t maxSpareBlocks = 8;

// Set once a thread's spares are gone: a buffer can still come back while the thread ends (a frame
// destroyed with its loop), and is then simply freed.
thread_local bool sparesGone = false;

struct Spares {
    std::vector<std::string> strings;
    std::vector<char*> blocks;        // relayBlockSize
    std::vector<char*> decodeBlocks;  // decodeBlockSize

    std::vector<char*>& blocksOf(size_t size) { return size == decodeBlockSize ? decodeBlocks : blocks; }

    ~Spares() {
        for (char* block : blocks) delete[] block;
        for (char* block : decodeBlocks) delete[] block;
        sparesGone = true;
    }
};

Spares* spares() {
    if (sparesGone) return nullptr;
    thread_local Spares perThread;
    return &perThread;
}

}  // namespace

std::string takeString() {
    Spares* own = spares();
    if (!own || own->strings.empty()) return {};
    auto& strings = own->strings;
    std::string s = std::move(strings.back());
    strings.pop_back();
    return s;
}

void giveString(std::string& s) {
    Spares* own = spares();
    if (own && s.capacity() > std::string().capacity() && s.capacity() <= maxSpareCapacity &&
        own->strings.size() < maxSpare) {
        s.clear();
        own->strings.push_back(std::move(s));
    }
    std::string().swap(s);
}

void RelayBlockReturn::operator()(char* block) const noexcept {
    Spares* own = spares();
    if (own) {
        auto& list = own->blocksOf(size);
        if (list.capacity() > list.size()) {
            list.push_back(block);  // within the reserved room, so this cannot throw
            return;
        }
    }
    delete[] block;
}

RelayBlock takeRelayBlock(size_t size) {
    Spares* own = spares();
    if (!own || own->blocksOf(size).empty()) {
        if (own) own->blocksOf(size).reserve(maxSpareBlocks);
        return RelayBlock(new char[size], RelayBlockReturn{size});
    }
    auto& list = own->blocksOf(size);
    char* block = list.back();
    list.pop_back();
    return RelayBlock(block, RelayBlockReturn{size});
}

}  // namespace buffers
