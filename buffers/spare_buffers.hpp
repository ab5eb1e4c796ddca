// Byte buffers kept per thread between uses. A connection hands its buffers back whenever it goes
// idle, so that thousands of idle connections hold none, and the next busy one on the same thread takes
// them again instead of asking the allocator. Each event loop runs on one thread, so nothing here needs
// a lock; a buffer given back on another thread than the one it came from simply joins that thread's.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace buffers {

// An empty string, with the capacity a previous user left in it when one is spare.
std::string takeString();
// Takes the string's memory for later (or frees it when enough are spare) and leaves `s` empty.
void giveString(std::string& s);

// A block of relayBlockSize bytes for copying a body from one side to the other. Large enough that a
// decoded document usually goes to the client in one write: each write wakes the client once more.
inline constexpr size_t relayBlockSize = 128 * 1024;

struct RelayBlockReturn {
    void operator()(char* block) const noexcept;
};
using RelayBlock = std::unique_ptr<char[], RelayBlockReturn>;
RelayBlock takeRelayBlock();

}  // namespace buffers
