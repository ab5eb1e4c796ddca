// The spare buffers and the receive buffers over their per-thread lists: which strings are worth
// keeping, and blocks of each size coming back only as blocks of that size. Each case runs on a thread
// of its own, so that it starts with empty lists.
#include "runtime/spare_buffers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "runtime/receive_buffer.hpp"

namespace {

template <typename Body>
void onFreshThread(Body body) {
    std::thread(body).join();
}

TEST(SpareBuffers, StringsKeepTheirMemoryUnlessItIsTooSmallOrTooLarge) {
    onFreshThread([] {
        std::string s = buffers::takeString();
        EXPECT_TRUE(s.empty());
        s.assign(1000, 'x');
        const char* memory = s.data();
        buffers::giveString(s);
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(s.capacity(), std::string().capacity());

        std::string again = buffers::takeString();
        EXPECT_TRUE(again.empty());
        EXPECT_EQ(again.data(), memory);

        std::string large(100 * 1024, 'x');
        buffers::giveString(large);
        std::string small = "x";
        buffers::giveString(small);
        EXPECT_EQ(buffers::takeString().capacity(), std::string().capacity());
    });
}

TEST(SpareBuffers, BlocksComeBackOnlyForTheirOwnSize) {
    onFreshThread([] {
        buffers::RelayBlock relay = buffers::takeRelayBlock();
        buffers::RelayBlock decode = buffers::takeRelayBlock(buffers::decodeBlockSize);
        char* receive = runtime::ReceiveBuffer::takeBlock();
        const char* decodeMemory = decode.get();

        decode.reset();
        buffers::RelayBlock other = buffers::takeRelayBlock();
        EXPECT_NE(other.get(), decodeMemory);

        // Given back last, a relay block would be what a shared list hands out next.
        runtime::ReceiveBuffer::giveBlock(receive);
        const char* relayMemory = relay.get();
        relay.reset();
        char* receiveAgain = runtime::ReceiveBuffer::takeBlock();
        EXPECT_EQ(receiveAgain, receive);
        runtime::ReceiveBuffer::giveBlock(receiveAgain);

        EXPECT_EQ(buffers::takeRelayBlock(buffers::decodeBlockSize).get(), decodeMemory);
        EXPECT_EQ(buffers::takeRelayBlock().get(), relayMemory);
    });
}

}  // namespace
