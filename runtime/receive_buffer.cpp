#include "runtime/receive_buffer.hpp"

#include <memory>

#include "runtime/spare_list.hpp"

namespace runtime {

namespace {

// Enough for the connections one loop has receiving at the same moment in the usual case.
using SpareBlocks = SpareList<std::unique_ptr<char[]>, 64, ReceiveBuffer>;

}  // namespace

char* ReceiveBuffer::takeBlock() {
    std::unique_ptr<char[]> block = SpareBlocks::take();
    return block ? block.release() : new char[capacity];
}

void ReceiveBuffer::giveBlock(char* block) noexcept {
    SpareBlocks::give(std::unique_ptr<char[]>(block));
}

void ReceiveBuffer::release() noexcept {
    if (block_) giveBlock(block_);
    block_ = nullptr;
    size_ = 0;
}

}  // namespace runtime
