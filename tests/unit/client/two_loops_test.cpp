// A pooled connection crossing from one loop to the other: taken there from the pool, handed there to a
// round trip that was opening a connection of its own, and then watched and timed on its new loop.
#include <gtest/gtest.h>

#include "two_loops.hpp"

namespace {

using namespace std::chrono_literals;
using clienttest::Answer;
using clienttest::TwoLoops;
using Targets = std::vector<std::string>;

// Generous for a loaded machine; the idle limits involved are 1 s and 90 s.
constexpr auto patience = 20s;

void expectOk(const Answer& answer) {
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ok");
}

// Given back on one loop, the connection carries the next exchange on the other, and back again: the
// upstream sees every request on the one connection it accepted, and every answer arrives whole.
TEST_F(TwoLoops, ConnectionCarriesExchangesOnEitherLoopInTurn) {
    const Targets paths = {"/1", "/2", "/3", "/4"};
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        expectOk(exchangeOn(i % 2 == 0 ? A : B, paths[i]));
    }
    EXPECT_EQ(upstream.accepted(), 1);
    EXPECT_EQ(upstream.targetsOn(0), paths);
}

class WaiterOnTheOtherLoop : public TwoLoops {
  protected:
    using TwoLoops::TwoLoops;

    // Loop A holds the pool's one connection, its answer unread, while a round trip on B opens one of
    // its own that cannot get through; then A reads its answer to the end, which gives the connection
    // back meanwhile. Both answers, A's first.
    std::pair<Answer, Answer> freeOneWhileTheOtherDials() {
        Trip& first = roundTripOn(A, "/first");
        EXPECT_TRUE(upstream.holdNewConnections());
        Trip& second = startOn(B, "/second");  // waiting now for its own dial, or for a connection freed
        Answer a = finish(first);
        Answer b = finish(second);
        return {a, b};
    }
};

// The round trip on B takes the connection A frees instead of waiting for its own, and its exchange
// runs on that connection, carried over to B.
TEST_F(WaiterOnTheOtherLoop, TakesTheConnectionFreedMeanwhile) {
    const auto [a, b] = freeOneWhileTheOtherDials();
    expectOk(a);
    expectOk(b);
    EXPECT_EQ(upstream.accepted(), 1);
    EXPECT_EQ(upstream.targetsOn(0), (Targets{"/first", "/second"}));
}

// However the upstream ends a connection that was carried over and is idle on its new loop, the watch
// there closes it at once and the pool lets go of it; the watch the old loop had over it ended with
// the move, and that loop goes on working.
enum class Ending { Closes, SpeaksUnasked };

class IdleAfterMove : public TwoLoops, public ::testing::WithParamInterface<Ending> {};

TEST_P(IdleAfterMove, WatchOnTheNewLoopClosesIt) {
    expectOk(exchangeOn(A, "/1"));
    expectOk(exchangeOn(B, "/2"));
    ASSERT_EQ(upstream.accepted(), 1) << "the connection was not carried over";

    if (GetParam() == Ending::Closes) {
        upstream.endConnection(0);
    } else {
        upstream.sendUnasked(0, "HTTP/1.1 500 Nobody Asked\r\nContent-Length: 0\r\n\r\n");
    }
    EXPECT_TRUE(upstream.closedByService(0, patience));

    expectOk(exchangeOn(A, "/3"));
    EXPECT_EQ(upstream.accepted(), 2);
    EXPECT_EQ(upstream.targetsOn(0), (Targets{"/1", "/2"}));
    EXPECT_EQ(upstream.targetsOn(1), (Targets{"/3"}));
}

INSTANTIATE_TEST_SUITE_P(Endings, IdleAfterMove, ::testing::Values(Ending::Closes, Ending::SpeaksUnasked),
                         [](const ::testing::TestParamInfo<Ending>& tested) {
                             return tested.param == Ending::Closes ? std::string("Closes")
                                                                   : std::string("SpeaksUnasked");
                         });

// With a 1 s idle limit. The connection reaches B by way of B's wait, so it is never idle on A, and its
// only idle period is the one on B: the limit counted there ends it, and the next round trip gets
// another.
class ShortIdleLimit : public WaiterOnTheOtherLoop {
  protected:
    ShortIdleLimit() : WaiterOnTheOtherLoop(client::PoolLimits{2, 100, std::chrono::seconds(1)}) {}
};

TEST_F(ShortIdleLimit, CarriedOverConnectionExpiresOnItsNewLoop) {
    const auto [a, b] = freeOneWhileTheOtherDials();
    expectOk(a);
    expectOk(b);
    ASSERT_EQ(upstream.accepted(), 1) << "the connection was not carried over";

    EXPECT_TRUE(upstream.closedByService(0, patience)) << "not closed when its idle time was up";

    ASSERT_TRUE(upstream.acceptAgain());
    expectOk(exchangeOn(B, "/third"));
    EXPECT_EQ(upstream.targetsOn(0), (Targets{"/first", "/second"}));
    EXPECT_GE(upstream.accepted(), 2);
}

}  // namespace
