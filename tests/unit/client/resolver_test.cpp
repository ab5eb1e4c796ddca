// The resolver's helper threads, seen from the loops that ask them: answers come back to the asking
// loop, helpers are reused, and an answer nobody waits for any more goes nowhere.
#include "client/resolver.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loop_harness.hpp"
#include "name_service.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = runtime::Loop::Clock;
using runtime::Task;

class ResolverTest : public ::testing::Test {
  protected:
    void SetUp() override { clienttest::enterResolverSandbox(); }
};

// Runs one lookup on a loop of its own.
std::optional<client::LookupAnswer> lookUpOnce(const std::string& host, Clock::duration limit = 5s) {
    auto loop = runtime_test::makeLoop();
    std::optional<client::LookupAnswer> answer;
    bool answered = false;
    const bool finished =
        runtime_test::runUntilDone(*loop,
                                   [](runtime::Loop& l, std::string h, Clock::time_point deadline,
                                      std::optional<client::LookupAnswer>& out, bool& done) -> Task<void> {
                                       out = co_await client::lookUp(l, std::move(h), "81", deadline);
                                       done = true;
                                   }(*loop, host, Clock::now() + limit, answer, answered));
    EXPECT_TRUE(finished && answered) << "the lookup of " << host << " never finished";
    return answer;
}

std::vector<std::string> texts(const client::LookupAnswer& answer) {
    std::vector<std::string> out;
    for (const client::SocketAddress& a : answer.addresses) out.push_back(client::addressText(a));
    return out;
}

std::set<std::string> threadsOfThisProcess() {
    std::set<std::string> ids;
    DIR* dir = ::opendir("/proc/self/task");
    while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    }
    if (dir) ::closedir(dir);
    return ids;
}

TEST_F(ResolverTest, AnswersWithEveryAddressInTheResolversOrder) {
    const auto answer = lookUpOnce("localhost");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 0);
    // The order getaddrinfo itself gives, with TCP's one entry per address.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    ASSERT_EQ(::getaddrinfo("localhost", "81", &hints, &list), 0);
    std::vector<std::string> expected;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        client::SocketAddress address;
        std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
        address.length = ai->ai_addrlen;
        expected.push_back(client::addressText(address));
    }
    ::freeaddrinfo(list);
    EXPECT_EQ(texts(*answer), expected);
    EXPECT_EQ(expected.size(), 2u);
}

TEST_F(ResolverTest, LookupsOneAfterAnotherShareOneHelper) {
    ASSERT_TRUE(lookUpOnce("localhost"));
    const std::set<std::string> afterFirst = threadsOfThisProcess();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(lookUpOnce(i % 2 ? "localhost" : "pair.test"));
    for (const std::string& id : threadsOfThisProcess()) {
        EXPECT_TRUE(afterFirst.count(id))
            << "thread " << id << " started for a lookup while a helper was idle";
    }
}

// Each loop runs on a thread of its own and gets its answers there; a wrong hand-off shows under
// ThreadSanitizer.
TEST_F(ResolverTest, LoopsOnSeveralThreadsEachGetTheirOwnAnswers) {
    const std::string names[] = {"pair.test", "localhost"};
    std::vector<std::string> expected[2];
    for (int t = 0; t < 2; ++t) expected[t] = texts(lookUpOnce(names[t]).value());
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                const auto answer = lookUpOnce(names[t]);
                EXPECT_TRUE(answer && texts(*answer) == expected[t]) << names[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// The dial gave up and its loop is gone when the answer comes; the helper must not post to that loop
// (under AddressSanitizer a post into the freed loop fails the test), and the pool serves on.
TEST_F(ResolverTest, AnswerAfterTheAskingLoopIsGoneGoesNowhere) {
    {
        clienttest::StubNameServer nameServer(clienttest::StubMode::Late);
        const auto started = Clock::now();
        EXPECT_FALSE(lookUpOnce("late.invalid", 100ms));
        EXPECT_LT(Clock::now() - started, 400ms);
        // The loop went with lookUpOnce; now the answers go out, and the helper gets them.
        for (int i = 0; i < 300 && nameServer.replies() == 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_GT(nameServer.replies(), 0);
        std::this_thread::sleep_for(200ms);
    }
    const auto answer = lookUpOnce("pair.test");
    ASSERT_TRUE(answer);
    EXPECT_EQ(texts(*answer).size(), 2u);
}

}  // namespace
