// Splicing from one connection to another through the loop's pipe: exact bytes, counted on both sides,
// and a source that ends early.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "loop_harness.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace {

using runtime::Loop;
using runtime::Socket;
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

        auto [taken, delivered, ec] = co_await source.spliceTo(destination, sc.requested);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(taken, sc.moved);
        EXPECT_EQ(delivered, sc.moved);
        for (int i = 0; i < 100000 && !readerDone; ++i)
            co_await runtime::sleepFor(l, std::chrono::milliseconds(1));
        EXPECT_EQ(got.size(), sc.moved);
        EXPECT_TRUE(got == bytes.substr(0, sc.moved)) << "spliced bytes differ";

        // The pipe went back empty, and the next splice through it carries only its own bytes.
        if (sc.sent > sc.moved) {
            auto [moreTaken, moreDelivered, moreError] = co_await source.spliceTo(destination, sc.sent);
            EXPECT_FALSE(moreError);
            EXPECT_EQ(moreDelivered, sc.sent - sc.moved);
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

}  // namespace
