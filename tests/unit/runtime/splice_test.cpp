// Splicing from one connection to another through the loop's pipe: exact bytes, counted on both sides,
// a source that ends early, which side failed when one does, and no pipe to be had.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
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
using runtime_test::resetConnection;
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

Task<void> resetLater(Loop& loop, Socket& socket) {
    co_await runtime::sleepFor(loop, std::chrono::milliseconds(20));
    resetConnection(socket);
}

enum class Reset { DestinationsPeerFirst, DestinationsPeerWhileTheSpliceWaitsOnIt, SourcesPeer };

struct FailureCase {
    const char* name;
    Reset reset;
    bool destinationFailed;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class SpliceFailure : public ::testing::TestWithParam<FailureCase> {};

// The caller learns which end failed: a destination gone is the client gone, a source gone is the
// upstream's failure, and the two are answered differently.
TEST_P(SpliceFailure, SaysWhetherItWasTheDestination) {
    // A write to a socket after its reset raises SIGPIPE (splice takes no MSG_NOSIGNAL); the service
    // ignores the signal, and so does this test while it runs.
    struct IgnoreSigpipe {
        void (*saved)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~IgnoreSigpipe() { std::signal(SIGPIPE, saved); }
    } ignoreSigpipe;
    const FailureCase c = GetParam();
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l, FailureCase fc) -> Task<void> {
        auto [writer, source] = co_await runtime_test::connectPair(l);
        auto [destination, reader] = co_await runtime_test::connectPair(l);
        const int small = 16 * 1024;
        ::setsockopt(destination.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // Far more than the destination holds while its reader does not read, so that the splice comes
        // to wait on it.
        const std::string bytes = runtime_test::pattern(1024 * 1024, 5);
        switch (fc.reset) {
            case Reset::DestinationsPeerFirst:
                resetConnection(reader);
                runtime::spawn(l, sendThenEnd(writer, bytes));
                break;
            case Reset::DestinationsPeerWhileTheSpliceWaitsOnIt:
                runtime::spawn(l, sendThenEnd(writer, bytes));
                runtime::spawn(l, resetLater(l, reader));
                break;
            case Reset::SourcesPeer:
                runtime::spawn(l, resetLater(l, writer));
                break;
        }
        const SpliceResult result = co_await source.spliceTo(destination, 2 * bytes.size());
        EXPECT_TRUE(result.ec == std::error_code(ECONNRESET, std::system_category()) ||
                    result.ec == std::error_code(EPIPE, std::system_category()))
            << result.ec.message();
        EXPECT_EQ(result.destinationFailed, fc.destinationFailed);
        EXPECT_FALSE(result.noPipe);
        // Taken from the source but never delivered: what the destination refused.
        if (fc.destinationFailed) {
            EXPECT_LT(result.delivered, result.taken);
        }
    }(*loop, c)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpliceFailure,
    ::testing::Values(FailureCase{"destinations_peer_reset_first", Reset::DestinationsPeerFirst, true},
                      FailureCase{"destinations_peer_reset_while_the_splice_waits_on_it",
                                  Reset::DestinationsPeerWhileTheSpliceWaitsOnIt, true},
                      FailureCase{"sources_peer_reset", Reset::SourcesPeer, false}),
    [](const ::testing::TestParamInfo<FailureCase>& row) { return std::string(row.param.name); });

// Out of descriptors, the loop has no pipe to lend: the splice says so and moves nothing, so that the
// bytes are all still there for a later try.
TEST(SpliceNoPipe, MovesNothingAndSaysSo) {
    auto loop = makeLoop();
    ASSERT_TRUE(runUntilDone(*loop, [](Loop& l) -> Task<void> {
        auto [writer, source] = co_await runtime_test::connectPair(l);
        auto [destination, reader] = co_await runtime_test::connectPair(l);
        const std::string bytes = runtime_test::pattern(1000, 9);
        co_await sendThenEnd(writer, bytes);

        // The lowest free descriptor is the next one handed out: a limit there refuses every new one.
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        const SpliceResult refused = co_await source.spliceTo(destination, bytes.size());
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_TRUE(refused.noPipe);
        EXPECT_EQ(refused.ec, std::error_code(EMFILE, std::system_category())) << refused.ec.message();
        EXPECT_FALSE(refused.destinationFailed);
        EXPECT_EQ(refused.taken, 0u);
        EXPECT_EQ(refused.delivered, 0u);

        const SpliceResult moved = co_await source.spliceTo(destination, bytes.size());
        EXPECT_FALSE(moved.ec) << moved.ec.message();
        EXPECT_FALSE(moved.noPipe);
        std::string got;
        EXPECT_FALSE(co_await runtime_test::receiveAll(reader, got, bytes.size()));
        EXPECT_TRUE(got == bytes);
    }(*loop)));
}

}  // namespace
