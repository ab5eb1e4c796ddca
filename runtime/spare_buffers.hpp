// Byte buffers kept per thread between uses. A connection hands its buffers back whenever it goes
// idle, so that thousands of idle connections hold none, and the next busy one on the same thread takes
// them again instead of asking the allocator. They live in per-thread SpareLists (spare_list.hpp), so
// nothing here needs a lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace buffers {

// An empty string, with the capacity a previous user left in it when one is spare.
std::string takeString();
// Takes the string's memory for later (or frees it when enough are spare) and leaves `s` empty.
void giveString(std::string& s);

// A spare string of the thread's for as long as this lives, given back at its end.
class SpareString {
  public:
    SpareString() : text_(takeString()) {}
    ~SpareString() { giveString(text_); }
    SpareString(const SpareString&) = delete;
    SpareString& operator=(const SpareString&) = delete;

    std::string& operator*() { return text_; }
    std::string* operator->() { return &text_; }

  private:
    std::string text_;
};

// Blocks for copying a body from one side to the other: relayBlockSize bytes, or decodeBlockSize for a
// body decoded on the way, which grows several times over and should reach the client in few writes
// (each one wakes the client once more).
inline constexpr size_t relayBlockSize = 32 * 1024;
inline constexpr size_t decodeBlockSize = 128 * 1024;

struct RelayBlockReturn {
    size_t size = relayBlockSize;
    void operator()(char* block) const noexcept;
};
using RelayBlock = std::unique_ptr<char[], RelayBlockReturn>;
// `size` is relayBlockSize or decodeBlockSize; the block's deleter tells it later.
RelayBlock takeRelayBlock(size_t size = relayBlockSize);

}  // namespace buffers
