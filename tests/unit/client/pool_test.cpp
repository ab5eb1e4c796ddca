// The pool's one-step choice between an idle connection and waiting for a connection being opened:
// an idle connection is handed out and nobody waits; without one the caller is registered in the same
// step, so the next connection given back to that pool goes to it.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "client/pool.hpp"

namespace {

const std::string key = "http://127.0.0.1:80";

class TakeOrWait : public ::testing::Test {
  protected:
    // The pool looks at nothing but its own bookkeeping, so an unopened socket serves.
    client::ConnPtr conn(const std::string& poolKey = key) {
        return std::make_shared<client::UpstreamConn>(asio::ip::tcp::socket(io_), poolKey);
    }
    std::shared_ptr<client::DialWaiter> waiter() {
        return std::make_shared<client::DialWaiter>(io_.get_executor());
    }

    asio::io_context io_;
    client::Pool pool_;
    std::vector<client::ConnPtr> expired_;
};

TEST_F(TakeOrWait, IdleConnectionIsTakenAndNobodyWaits) {
    const client::ConnPtr older = conn();
    const client::ConnPtr newer = conn();
    ASSERT_TRUE(pool_.put(older).pooled);
    ASSERT_TRUE(pool_.put(newer).pooled);
    const auto w = waiter();

    EXPECT_EQ(pool_.takeOrWait(key, w, expired_), newer);
    EXPECT_FALSE(newer->idle);
    EXPECT_TRUE(expired_.empty());
    EXPECT_EQ(pool_.claimWaiter(key), nullptr) << "registered although a connection was handed out";
    EXPECT_TRUE(w->claim()) << "the unused waiter was claimed";
    // The other connection is still there for the next round trip.
    EXPECT_EQ(pool_.take(key, expired_), older);
}

// Expired connections do not count as idle ones: they are handed back for closing, and the caller
// waits. The next connection given back to its pool serves the waiter, and only once; another pool's
// does not.
TEST_F(TakeOrWait, WithoutAnIdleConnectionTheCallerWaitsForTheNextOneGivenBack) {
    const client::ConnPtr stale = conn();
    ASSERT_TRUE(pool_.put(stale).pooled);
    stale->idleSince -= std::chrono::seconds(91);
    const auto w = waiter();

    EXPECT_EQ(pool_.takeOrWait(key, w, expired_), nullptr);
    ASSERT_EQ(expired_.size(), 1u);
    EXPECT_EQ(expired_.front(), stale);
    EXPECT_FALSE(stale->idle);

    EXPECT_EQ(pool_.claimWaiter("http://127.0.0.1:81"), nullptr);
    EXPECT_EQ(pool_.claimWaiter(key), w);
    EXPECT_FALSE(w->claim()) << "a served waiter can be served again";
    EXPECT_EQ(pool_.claimWaiter(key), nullptr);
}

}  // namespace
