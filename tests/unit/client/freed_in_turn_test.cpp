// A round trip that finds no idle connection while the answer that frees one has already arrived: the
// loop has been told of that answer but has not yet read it to its end. The connection it frees must
// serve the round trip without a new connection being opened at all; a dial begun first would only
// make a surplus connection, which a full pool closes again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/exchange.hpp"
#include "client/proxy_env.hpp"
#include "client/transport.hpp"
#include "loop_harness.hpp"
#include "loopback_upstream.hpp"
#include "no_body.hpp"
#include "runtime/spawn.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Task;

bool readableWithin(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 1;
}

// Reads from the blocking `fd` until `got` holds `end`, the peer closes, or a few seconds pass.
void readThrough(int fd, std::string& got, std::string_view end) {
    char buf[4096];
    for (int i = 0; i < 100 && got.find(end) == std::string::npos; ++i) {
        if (!readableWithin(fd, 50)) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
}

bool sendAll(int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

class FreedInTurn : public ::testing::Test {
  protected:
    ~FreedInTurn() override {
        if (answering_.joinable()) answering_.join();
    }

    // The exchange on the connection made by hand, its answer's head and the first of two body bytes
    // in, the second still to come.
    Task<client::ExchangeOutcome> firstExchange() {
        EXPECT_TRUE(sendAll(pair_.far, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\no"));
        plan_.head = "GET /first HTTP/1.1\r\nHost: x\r\n\r\n";
        plan_.method = "GET";
        plan_.body = std::make_shared<clienttest::NoBody>();
        co_return co_await client::runExchange(transport_, std::move(pair_.conn), plan_);
    }

    // Reads the body to its end, which gives the connection back.
    static Task<void> readToEnd(client::ResponseBody& body, std::string& into) {
        char buf[16];
        for (;;) {
            const auto [ec, n] = co_await body.read(buf, sizeof buf);
            if (ec || n == 0) break;
            into.append(buf, n);
        }
        body.close();
    }

    // The upstream's end of that connection answers the next request it carries.
    void answerSecondRequest() {
        answering_ = std::thread([this] {
            readThrough(pair_.far, received_, "GET /second HTTP/1.1\r\n");
            readThrough(pair_.far, received_, "\r\n\r\n");
            EXPECT_TRUE(sendAll(pair_.far, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        });
    }

    std::unique_ptr<runtime::Loop> loop_ = runtime_test::makeLoop();
    clienttest::LoopbackUpstream upstream_;
    clienttest::LoopbackUpstream::Connection pair_ = upstream_.connect(*loop_);
    const int nearFd_ = pair_.conn->socket().fd();
    client::ProxyConfig direct_;
    // Before the loop goes, whose registrations and timers its idle connections hold.
    client::Transport transport_{{}, &direct_};
    client::ExchangePlan plan_;
    std::thread answering_;
    std::string received_;  // by the upstream's end, after the first request
};

TEST_F(FreedInTurn, AnswerAlreadyInServesTheNextRoundTripWithoutADial) {
    std::string firstBody;
    std::optional<client::RoundTripResult> second;
    const bool ended = runtime_test::runUntilDone(*loop_, [&]() -> Task<void> {
        client::ExchangeOutcome first = co_await firstExchange();
        EXPECT_EQ(first.error, "");
        if (!first.response.body) co_return;
        runtime::spawn(*loop_, readToEnd(*first.response.body, firstBody));
        co_await loop_->yield();  // the reader has taken the first byte and waits for the second
        EXPECT_EQ(firstBody, "o");

        // The second byte is in before the next round trip looks for a connection, and none is idle.
        EXPECT_TRUE(sendAll(pair_.far, "k"));
        EXPECT_TRUE(readableWithin(nearFd_, 2000));
        answerSecondRequest();
        client::OutgoingRequest request;
        request.method = "GET";
        request.url = http::parseUrl(upstream_.key() + "/second").url;
        request.body = std::make_shared<clienttest::NoBody>();
        client::RoundTripResult r = co_await transport_.roundTrip(request);
        if (r.ok()) r.response.body->close();
        second = std::move(r);
    }());
    EXPECT_TRUE(ended);
    EXPECT_EQ(firstBody, "ok");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->error, "");
    EXPECT_EQ(second->response.status, 200);
    if (answering_.joinable()) answering_.join();
    EXPECT_NE(received_.find("GET /second HTTP/1.1\r\n"), std::string::npos) << "not on the freed connection";
    // A dial would have reached the listening socket by now: the round trip has had its answer.
    EXPECT_FALSE(readableWithin(upstream_.listenFd(), 200)) << "a connection was opened as well";
    EXPECT_EQ(transport_.pool().idleCount(upstream_.key()), 1u);
}

}  // namespace
