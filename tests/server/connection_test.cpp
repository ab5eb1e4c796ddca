// A connection across requests: keep-alive, 100-continue, and what happens to unread request bodies.
#include <unistd.h>

#include <chrono>

#include "server_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// Reads the whole body the client sent and answers with its length.
runtime::Task<void> countBody(server::ResponseWriter& w, server::Request& r) {
    const size_t total = co_await readWholeBody(r);
    co_await w.write(std::to_string(total));
}

runtime::Task<void> ignoreBody(server::ResponseWriter& w, server::Request&) {
    co_await w.write("x");
}

TEST_F(ServerFixture, KeepAliveCarriesSeveralRequestsAndPipelining) {
    startServer(countBody);
    const int fd = connect();
    ASSERT_GE(fd, 0);
    testnet::sendAll(fd,
                     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n");
    const std::string both = testnet::readAtLeast(fd, 2 * 100, 2s);
    EXPECT_EQ(
        maskDate(both),
        "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n3"
        "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 1\r\nContent-Type: text/plain; "
        "charset=utf-8\r\n\r\n2");
    // The connection stays open while the client is idle.
    EXPECT_FALSE(testnet::closedWithin(fd, 300ms));
    testnet::sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(testnet::readAtLeast(fd, 90, 2s).find("\r\n\r\n0"), std::string::npos);
    EXPECT_EQ(handlerCalls_.load(), 3);
    ::close(fd);
}

TEST_F(ServerFixture, ContinueIsSentOnTheFirstBodyRead) {
    startServer(countBody);
    const int fd = connect();
    ASSERT_GE(fd, 0);
    testnet::sendAll(fd, "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(testnet::readAtLeast(fd, 25, 2s), "HTTP/1.1 100 Continue\r\n\r\n");
    testnet::sendAll(fd, "abcd");
    EXPECT_EQ(maskDate(testnet::readAtLeast(fd, 90, 2s)),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 1\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n\r\n4");
    ::close(fd);
}

// Without a body read no "100 Continue" goes out, and the connection cannot be reused: the client may
// still send the body.
TEST_F(ServerFixture, UnreadContinueBodyClosesTheConnection) {
    startServer(ignoreBody);
    const std::string answer =
        exchange("PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", 3s);
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
}

TEST_F(ServerFixture, SmallUnreadBodyIsDrainedAndTheConnectionReused) {
    startServer(ignoreBody);
    const int fd = connect();
    ASSERT_GE(fd, 0);
    testnet::sendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" +
                             std::string(10000, 'z') + "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answers = testnet::readAtLeast(fd, 2 * 90, 2s);
    EXPECT_EQ(answers.find("Connection: close"), std::string::npos) << answers;
    EXPECT_EQ(handlerCalls_.load(), 2);
    ::close(fd);
}

// A body too large to drain: the answer says the connection closes, and it closes half a second
// after the answer, so the client can read it while still sending.
TEST_F(ServerFixture, LargeUnreadBodyClosesAfterTheAnswer) {
    startServer(ignoreBody);
    const int fd = connect();
    ASSERT_GE(fd, 0);
    testnet::sendAll(
        fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(65536, 'z'));
    const std::string answer = testnet::readUntilClose(fd, 3s);
    EXPECT_EQ(maskDate(answer),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\nx");
    expectGracefulClose(fd);
    ::close(fd);
}

TEST_F(ServerFixture, Http10KeepAliveIsHonouredWhenTheLengthIsKnown) {
    startServer(ignoreBody);
    const int fd = connect();
    ASSERT_GE(fd, 0);
    testnet::sendAll(fd, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(maskDate(testnet::readAtLeast(fd, 110, 2s)),
              "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: keep-alive\r\n\r\nx");
    EXPECT_FALSE(testnet::closedWithin(fd, 200ms));
    ::close(fd);
}

}  // namespace
