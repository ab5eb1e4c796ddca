// Splicing from one connection to another through the loop's pipe: exact bytes, counted on both sides,
// and a source that ends early.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "loop_harness.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace {

using runtime::Loop;
using runtime::Socket;
using runtime::SpliceResult;
using runtime::Task;
using runtime_test::makeLoop;
using runtime_test::runUntilDone;

struct SpliceCase {
    const char* name;
    std::size_t sent;       // bytes written into the source connection, which then ends
    std::size_t requested;  // bytes asked of the splice
    std::size_t moved;      // bytes it must take and deliver
};

// Failures name the row rather than dump its bytes.
void PrintTo(const SpliceCase& c, std::ostream* os) {
    *os << c.name;
}

class Splice : public ::testing::TestWithParam<SpliceCase> {};

Task<void> sendThenEnd(Socket& to, const std::string& bytes) {
    const iovec whole{const_cast<char*>(bytes.data()), bytes.size()};
    auto [sent, ec] = co_await to.send({&whole, 1});
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(sent, bytes.size());
    ::shutdown(to.fd(), SHUT_WR);
}

TEST_P(Splice, MovesExactBytesBetweenConnections) {
    const SpliceCase c = GetParam();
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l, SpliceCase sc) -> Task<void> {
        // writer → [source] → splice → [destination] → reader
        auto [writer, source] = co_await runtime_test::connectPair(l);
        auto [destination, reader] = co_await runtime_test::connectPair(l);
        const std::string bytes = runtime_test::pattern(sc.sent, 3);
        runtime::spawn(l, sendThenEnd(writer, bytes));
        std::string got;
        auto readAll = [](Socket& s, std::string& into, std::size_t size, bool& finished) -> Task<void> {
            EXPECT_FALSE(co_await runtime_test::receiveAll(s, into, size));
            finished = true;
        };
        bool readerDone = false;
        runtime::spawn(l, readAll(reader, got, sc.moved, readerDone));

        const runtime::SpliceResult moved = co_await source.spliceTo(destination, sc.requested);
        const auto& [taken, delivered, ec] = std::tie(moved.taken, moved.delivered, moved.ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(taken, sc.moved);
        EXPECT_EQ(delivered, sc.moved);
        for (int i = 0; i < 100000 && !readerDone; ++i)
            co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        EXPECT_EQ(got.size(), sc.moved);
        EXPECT_TRUE(got == bytes.substr(0, sc.moved)) << "spliced bytes differ";

        // The pipe went back empty, and the next splice through it carries only its own bytes.
        if (sc.sent > sc.moved) {
            const runtime::SpliceResult more = co_await source.spliceTo(destination, sc.sent);
            EXPECT_FALSE(more.ec);
            EXPECT_EQ(more.delivered, sc.sent - sc.moved);
            std::string rest;
            EXPECT_FALSE(co_await runtime_test::receiveAll(reader, rest, sc.sent - sc.moved));
            EXPECT_TRUE(rest == bytes.substr(sc.moved));
        }
    }(*loop, c)));
}

INSTANTIATE_TEST_SUITE_P(Cases, Splice,
                         ::testing::Values(SpliceCase{"a_few_mebibytes", 3 * 1024 * 1024 + 12345,
                                                      3 * 1024 * 1024 + 12345, 3 * 1024 * 1024 + 12345},
                                           SpliceCase{"source_ends_early", 200000, 1024 * 1024, 200000},
                                           SpliceCase{"less_than_is_there", 1024 * 1024, 700001, 700001}),
                         [](const ::testing::TestParamInfo<SpliceCase>& row) {
                             return std::string(row.param.name);
                         });

// A deadline bounds a splice from either of its sides, whichever one the splice waits on; and the other
// operations on those sides are refused while it runs.
TEST(SpliceCancel, ADeadlineOnTheDestinationEndsASpliceWaitingForTheSource) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [writer, source] = co_await runtime_test::connectPair(l);
        auto [destination, reader] = co_await runtime_test::connectPair(l);
        std::error_code busy;
        auto sendMeanwhile = [](Loop& lp, Socket& s, std::error_code& out) -> Task<void> {
            co_await runtime::sleepFor(lp, std::chrono::milliseconds(1));
            const iovec none{nullptr, 0};
            auto [n, ec] = co_await s.send({&none, 1});
            out = ec;
        };
        runtime::spawn(l, sendMeanwhile(l, destination, busy));
        SpliceResult result;
        {
            runtime::Deadline limit(l, std::chrono::milliseconds(30), destination, runtime::Side::Write);
            result = co_await source.spliceTo(destination, 1024);
            EXPECT_TRUE(limit.fired());
        }
        EXPECT_EQ(result.ec, std::errc::operation_canceled);
        EXPECT_EQ(result.taken, 0u);
        EXPECT_EQ(busy, std::errc::device_or_resource_busy);
        // Both sides are free again once the splice is over.
        const std::string word = "free";
        const iovec part{const_cast<char*>(word.data()), word.size()};
        auto [sent, sendError] = co_await destination.send({&part, 1});
        EXPECT_FALSE(sendError);
        co_await sendThenEnd(writer, word);
        std::string got;
        EXPECT_FALSE(co_await runtime_test::receiveAll(source, got, word.size()));
        EXPECT_EQ(got, word);
    }(*loop)));
}

TEST(SpliceCancel, ADeadlineOnTheSourceEndsASpliceWaitingForTheDestination) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [writer, source] = co_await runtime_test::connectPair(l);
        auto [destination, reader] = co_await runtime_test::connectPair(l);
        const int small = 16 * 1024;
        ::setsockopt(destination.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // The source holds far more than the destination, whose reader never reads, can take.
        const std::string block = runtime_test::pattern(64 * 1024);
        std::size_t written = 0;
        for (int i = 0; i < 1024; ++i) {
            const ssize_t n = ::send(writer.fd(), block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        SpliceResult result;
        {
            runtime::Deadline limit(l, std::chrono::milliseconds(30), source, runtime::Side::Read);
            result = co_await source.spliceTo(destination, written);
            EXPECT_TRUE(limit.fired());
        }
        EXPECT_EQ(result.ec, std::errc::operation_canceled);
        EXPECT_GT(result.taken, 0u);
        EXPECT_LT(result.delivered, written);
        EXPECT_LE(result.delivered, result.taken);
    }(*loop)));
}

}  // namespace
