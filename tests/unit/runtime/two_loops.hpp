// Two loops, each run on a thread of its own for the length of a test and bounded by a watchdog each,
// for what crosses from one loop to the other.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "loop_harness.hpp"
#include "runtime/spawn.hpp"

namespace runtime_test {

// Public throughout: the loops' tasks, free functions, reach both loops through it.
class TwoLoops : public ::testing::Test {
  public:
    // Starts both threads, with `onA` as the first task of loop A.
    void start(runtime::Task<void> onA) {
        runtime::spawn(*a, std::move(onA));
        threadB_ = std::thread([this] { runBounded(*b, bTimedOut_); });
        threadA_ = std::thread([this] { runBounded(*a, aTimedOut_); });
    }
    // Any thread: both loops end.
    void finish() {
        a->stop();
        b->stop();
    }
    // Waits for both threads; afterwards what the loops' tasks wrote is safe to read here.
    void join() {
        if (!threadA_.joinable()) return;
        threadA_.join();
        threadB_.join();
        EXPECT_FALSE(aTimedOut_) << "loop A ran into its watchdog";
        EXPECT_FALSE(bTimedOut_) << "loop B ran into its watchdog";
    }
    void TearDown() override {
        finish();
        join();
    }

    std::unique_ptr<runtime::Loop> a = makeLoop();
    std::unique_ptr<runtime::Loop> b = makeLoop();

  private:
    static void runBounded(runtime::Loop& loop, std::atomic<bool>& timedOut) {
        Watchdog watchdog(loop, testLimit);
        loop.run();
        timedOut = watchdog.expired();
    }

    std::thread threadA_;
    std::thread threadB_;
    std::atomic<bool> aTimedOut_{false};
    std::atomic<bool> bTimedOut_{false};
};

}  // namespace runtime_test
