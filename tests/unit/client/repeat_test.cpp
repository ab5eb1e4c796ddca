// When a round trip that failed on a pooled connection is tried again on another: the connection must
// have carried an exchange before, and the request must be bodiless and either safe to repeat or not
// yet written at all.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "client/proxy_env.hpp"
#include "client/transport.hpp"
#include "loop_harness.hpp"
#include "loopback_upstream.hpp"
#include "no_body.hpp"

namespace {

using namespace std::chrono_literals;
using clienttest::NoBody;
using runtime::Task;

// A short body, all of it at once.
class SomeBody : public client::RequestBody {
  public:
    Task<std::pair<std::error_code, size_t>> read(char* dst, size_t cap) override {
        const size_t n = std::min(cap, left_.size());
        std::copy_n(left_.data(), n, dst);
        left_.remove_prefix(n);
        co_return std::pair{std::error_code{}, n};
    }
    bool declaredEmpty() const override { return false; }
    Task<bool> waitForData(std::chrono::milliseconds) override { co_return true; }

  private:
    std::string_view left_ = "abc";
};

// Reads from `fd` into `got` until it holds `end`, the peer closes, or a few seconds pass.
void readThrough(int fd, std::string& got, std::string_view end) {
    char buf[4096];
    for (int i = 0; i < 100 && got.find(end) == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
}

// An upstream on a loopback port: one connection pooled by hand, whose far end the test controls,
// and a thread that answers 200 to every further connection and counts them.
class Repeat : public ::testing::Test {
  protected:
    ~Repeat() override {
        stop_ = true;
        if (answering_.joinable()) answering_.join();
        if (farScript_.joinable()) farScript_.join();
    }

    // Answers every later connection with one 200, from a thread of its own.
    void answerNewConnections() {
        answering_ = std::thread([this] {
            const int listenFd = upstream_.listenFd();
            while (!stop_) {
                pollfd p{listenFd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int fd = ::accept(listenFd, nullptr, nullptr);
                if (fd < 0) continue;
                ++newConnections_;
                std::string got;
                readThrough(fd, got, "\r\n\r\n");
                if (got.find("chunked") != std::string::npos) readThrough(fd, got, "\r\n0\r\n\r\n");
                const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
                ::close(fd);
            }
        });
    }

    // The far end goes away: with a reset, or with an orderly close.
    void dropFarEnd(bool reset) {
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(pooled_.far, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(pooled_.far);
        pooled_.far = -1;
    }

    // The far end takes the next request head and then closes without an answer, as an upstream does
    // that closes an idle connection just as it is reused.
    void closeFarEndOnRequest() {
        farScript_ = std::thread([this] {
            std::string head;
            readThrough(pooled_.far, head, "\r\n\r\n");
            dropFarEnd(false);
        });
    }

    // Gives the pooled connection back and runs one round trip right after, before the loop has seen
    // what became of the connection meanwhile; `meanwhile` is done to it between the two.
    client::RoundTripResult roundTripAfter(
        const std::string& method, const std::function<void()>& meanwhile,
        std::shared_ptr<client::RequestBody> body = std::make_shared<NoBody>()) {
        client::Transport transport({}, &direct_);
        client::OutgoingRequest request;
        request.method = method;
        request.url = http::parseUrl(upstream_.key() + "/a").url;
        request.body = std::move(body);
        std::optional<client::RoundTripResult> result;
        const bool ended = runtime_test::runUntilDone(
            *loop_,
            [&]() -> Task<void> {
                transport.giveBack(std::move(pooled_.conn));
                meanwhile();
                client::RoundTripResult r = co_await transport.roundTrip(request);
                if (r.ok()) r.response.body->close();
                result = std::move(r);
            }(),
            10s);
        EXPECT_TRUE(ended) << "the round trip did not end";
        if (!result) return client::RoundTripResult{{}, "<none>"};
        return std::move(*result);
    }

    std::unique_ptr<runtime::Loop> loop_ = runtime_test::makeLoop();
    clienttest::LoopbackUpstream upstream_;
    clienttest::LoopbackUpstream::Connection pooled_ = upstream_.connect(*loop_);
    client::ProxyConfig direct_;
    std::thread answering_;
    std::thread farScript_;
    std::atomic<bool> stop_{false};
    std::atomic<int> newConnections_{0};
};

// A method that is not safe to repeat goes again when not a byte of it could be written: here the
// connection can no longer send, though the upstream has not closed it yet, so it looks idle when taken.
TEST_F(Repeat, UnwrittenRequestGoesAgainWhateverItsMethod) {
    answerNewConnections();
    pooled_.conn->reused = true;
    const int nearFd = pooled_.conn->socket().fd();
    const client::RoundTripResult r = roundTripAfter("DELETE", [&] {
        ::shutdown(nearFd, SHUT_WR);
        farScript_ = std::thread([this] {
            std::this_thread::sleep_for(100ms);
            dropFarEnd(false);
        });
    });
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, 200);
    EXPECT_EQ(newConnections_.load(), 1);
}

// A connection opened for one exchange and parked because another one freed up first never carried
// an exchange: its failure is a failure on a fresh connection, which ends the round trip.
TEST_F(Repeat, ParkedNewConnectionIsFresh) {
    answerNewConnections();
    const client::RoundTripResult r = roundTripAfter("GET", [&] { closeFarEndOnRequest(); });
    EXPECT_EQ(r.error, "EOF");
    EXPECT_EQ(newConnections_.load(), 0);
}

// The same GET on a connection that had carried an exchange is repeated.
TEST_F(Repeat, GetOnAReusedConnectionGoesAgain) {
    answerNewConnections();
    pooled_.conn->reused = true;
    const client::RoundTripResult r = roundTripAfter("GET", [&] { closeFarEndOnRequest(); });
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(newConnections_.load(), 1);
}

// What reached a pooled connection before the loop's watch could see it makes the connection unusable,
// and the request goes on a connection of its own before anything is written: bytes nobody asked for,
// read as the answer, would fail an exchange that did nothing wrong; the upstream's close (orderly or a
// reset) would fail a request with a body for good, since such a request is never repeated.
enum class Meanwhile { Bytes, Close, Reset };

class WhatReachedAPooledConnection : public Repeat, public ::testing::WithParamInterface<Meanwhile> {};

TEST_P(WhatReachedAPooledConnection, SendsTheRequestElsewhere) {
    answerNewConnections();
    pooled_.conn->reused = true;
    const std::string waiting = "XJUNK nobody asked for\r\n";
    const client::RoundTripResult r = roundTripAfter(
        "POST",
        [&] {
            switch (GetParam()) {
                case Meanwhile::Bytes:
                    EXPECT_EQ(::send(pooled_.far, waiting.data(), waiting.size(), 0),
                              static_cast<ssize_t>(waiting.size()));
                    break;
                case Meanwhile::Close:
                    dropFarEnd(false);
                    break;
                case Meanwhile::Reset:
                    dropFarEnd(true);
                    break;
            }
        },
        std::make_shared<SomeBody>());
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.response.status, 200);
    EXPECT_EQ(newConnections_.load(), 1);
    EXPECT_FALSE(clienttest::heldByProcess(pooled_.inode)) << "the unusable connection was kept";
}

INSTANTIATE_TEST_SUITE_P(Repeat, WhatReachedAPooledConnection,
                         ::testing::Values(Meanwhile::Bytes, Meanwhile::Close, Meanwhile::Reset),
                         [](const auto& row) {
                             switch (row.param) {
                                 case Meanwhile::Bytes:
                                     return "Bytes";
                                 case Meanwhile::Close:
                                     return "Close";
                                 case Meanwhile::Reset:
                                     return "Reset";
                             }
                             return "";
                         });

}  // namespace
