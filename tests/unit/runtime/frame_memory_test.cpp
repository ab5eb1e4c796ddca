// Frame memory over its per-thread lists: blocks of every size whole and apart from one another, and
// the blocks cut from chunks for the small sizes kept for reuse, by their thread and, once it has
// ended, by the next one. A sanitized build hands every frame to the allocator, which then checks the
// first half alone.
#include "runtime/frame_memory.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool recycled = false;
#else
constexpr bool recycled = true;
#endif

constexpr int blockCount = 300;

std::vector<char*> allocateFilled(std::size_t size) {
    std::vector<char*> blocks;
    for (int i = 0; i < blockCount; ++i) {
        auto* block = static_cast<char*>(runtime::allocateFrame(size));
        std::memset(block, i & 0xff, size);
        blocks.push_back(block);
    }
    return blocks;
}

void freeAll(const std::vector<char*>& blocks, std::size_t size) {
    for (char* block : blocks) runtime::freeFrame(block, size);
}

// Around the smallest classes, the last of those cut from chunks (512), and the sizes beyond.
TEST(FrameMemory, BlocksAreAlignedWholeAndReusedBySize) {
    std::thread([] {
        for (const std::size_t size : {1, 16, 17, 64, 65, 200, 511, 512, 513, 2104, 4096, 5000}) {
            SCOPED_TRACE(size);
            const std::vector<char*> blocks = allocateFilled(size);
            for (int i = 0; i < blockCount; ++i) {
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i]) % alignof(std::max_align_t), 0u);
                // A block that overlapped a later one would have had its bytes overwritten.
                const std::vector<char> expected(size, static_cast<char>(i & 0xff));
                ASSERT_EQ(std::memcmp(blocks[i], expected.data(), size), 0) << "block " << i;
            }
            freeAll(blocks, size);
            if (!recycled || size > 4096) continue;
            const std::set<char*> before(blocks.begin(), blocks.end());
            const std::vector<char*> again = allocateFilled(size);
            EXPECT_EQ(std::set<char*>(again.begin(), again.end()), before);
            freeAll(again, size);
        }
    }).join();
}

TEST(FrameMemory, SmallBlocksOfAnEndedThreadServeTheNext) {
    if (!recycled) GTEST_SKIP() << "frames go straight to the allocator in this build";
    constexpr std::size_t size = 192;
    std::set<char*> first;
    std::thread([&] {
        const std::vector<char*> blocks = allocateFilled(size);
        first.insert(blocks.begin(), blocks.end());
        freeAll(blocks, size);
    }).join();
    std::thread([&] {
        const std::vector<char*> blocks = allocateFilled(size);
        for (char* block : blocks) EXPECT_TRUE(first.count(block)) << static_cast<void*>(block);
        freeAll(blocks, size);
    }).join();
}

}  // namespace
