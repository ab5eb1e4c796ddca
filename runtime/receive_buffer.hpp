// Buffers the loop supplies to a receive. A connection that waits for bytes holds none: the receive
// takes a block only once the kernel has bytes for it, and the block goes back to the per-thread spare
// list when its holder lets the ReceiveBuffer go. (Per thread is per loop: a loop runs on one thread.)
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace runtime {

class ReceiveBuffer {
  public:
    // One block serves a request head or a slice of a body; larger reads gain little over loopback or
    // a LAN, and each idle-to-busy connection holds one while it works.
    static constexpr std::size_t capacity = 16 * 1024;

    ReceiveBuffer() = default;
    ReceiveBuffer(ReceiveBuffer&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    ReceiveBuffer& operator=(ReceiveBuffer&& other) noexcept {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
    ~ReceiveBuffer() { release(); }

    const char* data() const noexcept { return block_; }
    std::size_t size() const noexcept { return size_; }
    // Empty after the end of the stream (or an error), never after bytes were received.
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {block_, size_}; }
    // Hands the block back now rather than at destruction.
    void release() noexcept;

    // For the receive operation: a block of `capacity` bytes, and the way to give it back unused.
    static char* takeBlock();
    static void giveBlock(char* block) noexcept;
    ReceiveBuffer(char* block, std::size_t size) noexcept : block_(block), size_(size) {}

  private:
    char* block_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace runtime
