#include "server/watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A short period, so that a message is due every 50 ms.
constexpr std::chrono::milliseconds period = 100ms;
constexpr std::chrono::milliseconds ask = period * server::marksPerAsk / server::marksPerPeriod;

// Three loops, each run by a thread of its own as the service runs them, watched with a counter in
// place of the manager's socket.
class LoopWatchdog : public ::testing::Test {
  protected:
    static constexpr std::size_t loopCount = 3;

    void SetUp() override {
        std::vector<runtime::Loop*> all;
        for (std::size_t i = 0; i < loopCount; ++i) {
            std::error_code ec;
            loops_.push_back(runtime::Loop::create(ec));
            ASSERT_TRUE(loops_.back()) << ec.message();
            all.push_back(loops_.back().get());
        }
        watch_ = server::watchLoops(all, period, [this] { messages_.fetch_add(1); });
        for (auto& loop : loops_) threads_.emplace_back([&loop] { loop->run(); });
    }

    void TearDown() override {
        // The sleeps end at their next tick, which the loops must still run for.
        watch_.end();
        std::this_thread::sleep_for(ask * 2);
        for (auto& loop : loops_) loop->stop();
        for (auto& t : threads_) t.join();
    }

    // Waits, at most `limit`, until `count` messages have come.
    bool waitForMessages(int count, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (messages_.load() < count && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return messages_.load() >= count;
    }

    std::atomic<int> messages_{0};
    std::vector<std::unique_ptr<runtime::Loop>> loops_;
    server::LoopWatch watch_;
    std::vector<std::thread> threads_;
};

TEST_F(LoopWatchdog, OneBusyLoopWithholdsTheMessageUntilItTurnsAgain) {
    ASSERT_TRUE(waitForMessages(3, 5s)) << "no messages with every loop turning";

    // Neither the first loop (which sends) nor the last one may go unnoticed.
    for (std::size_t busy = 1; busy < loopCount; ++busy) {
        auto entered = std::make_shared<std::promise<void>>();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        loops_[busy]->post([entered, released] {
            entered->set_value();
            released.wait_for(5s);  // a handler that does not yield, as a stuck one would
        });
        ASSERT_EQ(entered->get_future().wait_for(5s), std::future_status::ready);

        // The loop may have marked itself just before it got stuck, which lets one more message
        // through; after that the others' turning is not enough.
        const int before = messages_.load();
        std::this_thread::sleep_for(ask * 10);
        EXPECT_LE(messages_.load(), before + 1) << "messages sent while loop " << busy << " was stuck";

        release.set_value();
        const int stuck = messages_.load();
        EXPECT_TRUE(waitForMessages(stuck + 2, 5s)) << "no messages after loop " << busy << " came back";
    }
}

}  // namespace
