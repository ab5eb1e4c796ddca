#include "runtime/spare_buffers.hpp"

#include <type_traits>

#include "runtime/spare_list.hpp"

namespace buffers {

namespace {

// A string grown by an unusually large head is not worth keeping.
constexpr size_t maxSpareCapacity = 64 * 1024;

// Enough strings for the exchanges one thread has in flight at once in the usual case.
using SpareStrings = runtime::SpareList<std::string, 32>;
// Relay blocks are large, and an exchange holds one only while it copies a body. The two sizes keep
// lists of their own: a block must go back to the size it was taken for.
template <size_t size>
using SpareBlocks = runtime::SpareList<std::unique_ptr<char[]>, 8, std::integral_constant<size_t, size>>;

}  // namespace

std::string takeString() {
    return SpareStrings::take();
}

void giveString(std::string& s) {
    if (s.capacity() > std::string().capacity() && s.capacity() <= maxSpareCapacity) {
        s.clear();
        SpareStrings::give(std::move(s));
        s.clear();  // a moved-from string is empty here, and stays so by rule
        return;
    }
    std::string().swap(s);
}

void RelayBlockReturn::operator()(char* block) const noexcept {
    std::unique_ptr<char[]> owned(block);
    if (size == decodeBlockSize)
        SpareBlocks<decodeBlockSize>::give(std::move(owned));
    else
        SpareBlocks<relayBlockSize>::give(std::move(owned));
}

RelayBlock takeRelayBlock(size_t size) {
    std::unique_ptr<char[]> block =
        size == decodeBlockSize ? SpareBlocks<decodeBlockSize>::take() : SpareBlocks<relayBlockSize>::take();
    if (!block) block.reset(new char[size]);
    return RelayBlock(block.release(), RelayBlockReturn{size});
}

}  // namespace buffers
