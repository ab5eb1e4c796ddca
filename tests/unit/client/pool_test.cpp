// The pool's one-step choice between an idle connection and waiting for a connection being opened:
// an idle connection is handed out and nobody waits; without one the caller is registered in the same
// step, so the next connection given back to that pool goes to it.
#include <gtest/gtest.h>

#include <vector>

#include "client/pool.hpp"
#include "loop_harness.hpp"
#include "loopback_upstream.hpp"

namespace {

using runtime::Task;

class TakeOrWait : public ::testing::Test {
  protected:
    // An idle connection of the pool, connected so that its watch has nothing to report; the pool
    // owns it, the pointer only names it.
    client::UpstreamConn* give() {
        ends_.push_back(upstream_.connect(*loop_));
        client::UpstreamConn* conn = ends_.back().conn.get();
        const client::Pool::PutResult put = pool_.put(std::move(ends_.back().conn));
        EXPECT_FALSE(put.refused || put.evicted);
        return conn;
    }
    std::shared_ptr<client::DialWaiter> waiter() { return std::make_shared<client::DialWaiter>(*loop_); }
    // The pool is used from its connections' loop, as the transport uses it.
    void run(Task<void> test) { EXPECT_TRUE(runtime_test::runUntilDone(*loop_, std::move(test))); }

    std::unique_ptr<runtime::Loop> loop_ = runtime_test::makeLoop();
    clienttest::LoopbackUpstream upstream_;
    const std::string key_ = upstream_.key();
    std::vector<clienttest::LoopbackUpstream::Connection> ends_;
    client::Pool pool_;
    std::vector<client::ConnPtr> expired_;
};

TEST_F(TakeOrWait, IdleConnectionIsTakenAndNobodyWaits) {
    run([&]() -> Task<void> {
        client::UpstreamConn* const older = give();
        client::UpstreamConn* const newer = give();
        const auto w = waiter();

        const client::ConnPtr taken = pool_.takeOrWait(key_, w, expired_);
        EXPECT_EQ(taken.get(), newer);
        EXPECT_EQ(newer->idleTag, 0u) << "still named as idle once taken";
        EXPECT_TRUE(expired_.empty());
        EXPECT_EQ(pool_.claimWaiter(key_), nullptr) << "registered although a connection was handed out";
        EXPECT_TRUE(w->claim()) << "the unused waiter was claimed";
        // The other connection is still there for the next round trip.
        EXPECT_EQ(pool_.take(key_, expired_).get(), older);
        co_return;
    }());
}

// Expired connections do not count as idle ones: they are handed back for closing, and the caller
// waits. The next connection given back to its pool serves the waiter, and only once; another pool's
// does not.
TEST_F(TakeOrWait, WithoutAnIdleConnectionTheCallerWaitsForTheNextOneGivenBack) {
    run([&]() -> Task<void> {
        client::UpstreamConn* const stale = give();
        stale->idleSince -= std::chrono::seconds(91);
        const auto w = waiter();

        EXPECT_EQ(pool_.takeOrWait(key_, w, expired_), nullptr);
        EXPECT_EQ(expired_.size(), 1u);
        if (expired_.size() == 1) {
            EXPECT_EQ(expired_.front().get(), stale);
        }
        EXPECT_EQ(stale->idleTag, 0u);
        EXPECT_EQ(pool_.idleCount(), 0u);

        EXPECT_EQ(pool_.claimWaiter("http://127.0.0.1:81"), nullptr);
        EXPECT_EQ(pool_.claimWaiter(key_), w);
        EXPECT_FALSE(w->claim()) << "a served waiter can be served again";
        EXPECT_EQ(pool_.claimWaiter(key_), nullptr);
        co_return;
    }());
}

}  // namespace
