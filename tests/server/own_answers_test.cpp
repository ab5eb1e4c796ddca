// The answers the server gives by itself, byte for byte, and whether the handler was reached.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "server_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// Carries neither Date nor Content-Length: the body after it ends only where the connection
// closes, and maskDate leaves such an answer unchanged.
const std::string plainHead = "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The reason stands in the status line as well as in the body. With "400 Bad Request" and "invalid
// header name", the first line is "HTTP/1.1 400 Bad Request: invalid header name" and the body is
// the same text without the version.
std::string reasoned(const std::string& status, const std::string& reason) {
    return "HTTP/1.1 " + status + ": " + reason + "\r\n" + plainHead + status + ": " + reason;
}

// One row of the table: raw bytes to send on a fresh connection, and what must come back.
struct OwnAnswer {
    // Becomes the suffix of the test's name, so it has to be unique and made of letters and
    // digits.
    const char* name;
    // Should lead the server to close, because exchange() reads until then: a connection kept open
    // costs the full three-second wait.
    std::string request;
    std::string answer;  // Date masked
    bool reachesHandler;
};

// ServerFixture is already a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class OwnAnswers : public ServerFixture, public ::testing::WithParamInterface<OwnAnswer> {};

TEST_P(OwnAnswers, AreExact) {
    // The handler writes two bytes and sets no header, so the length, type and date in okAnswer
    // are put there by the server.
    startServer(
        [](server::ResponseWriter& w, server::Request&) -> runtime::Task<void> { co_await w.write("ok"); });
    const OwnAnswer& c = GetParam();
    EXPECT_EQ(maskDate(exchange(c.request)), c.answer);
    // Read after the exchange: the count goes up before the handler runs, so an answer from the
    // handler is already counted here.
    EXPECT_EQ(handlerCalls_.load(), c.reachesHandler ? 1 : 0);
}

// What the handler's "ok" looks like over HTTP/1.1 on a connection that then closes.
const std::string okAnswer =
    "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nok";

// Header order is compared too, and it differs between the OPTIONS, 417 and handler answers. The
// last four rows reach the handler. The HTTP/1.0 one gets an HTTP/1.0 status line and no
// Connection header. The PRI row passes although HTTP/2.0 on a GET gives 505, and is closed
// without having asked for it. In the invalid value, the escape ends before the z, so the bytes
// are a, 0x01, z.
INSTANTIATE_TEST_SUITE_P(
    Server, OwnAnswers,
    ::testing::Values(
        OwnAnswer{"MissingHost", "GET / HTTP/1.1\r\n\r\n",
                  reasoned("400 Bad Request", "missing required Host header"), false},
        OwnAnswer{"MalformedHost", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                  reasoned("400 Bad Request", "malformed Host header"), false},
        OwnAnswer{"InvalidHeaderName", "GET / HTTP/1.1\r\nHost: x\r\nX(Y): 1\r\n\r\n",
                  reasoned("400 Bad Request", "invalid header name"), false},
        OwnAnswer{"InvalidHeaderValue", "GET / HTTP/1.1\r\nHost: x\r\nX-Y: a\x01z\r\n\r\n",
                  reasoned("400 Bad Request", "invalid header value"), false},
        OwnAnswer{"UnsupportedVersion", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
                  reasoned("505 HTTP Version Not Supported", "unsupported protocol version"), false},
        OwnAnswer{"UnsupportedTransferEncoding",
                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
                  "HTTP/1.1 501 Not Implemented\r\n" + plainHead + "Unsupported transfer encoding", false},
        OwnAnswer{"MalformedRequestLine", "GET /\r\nHost: x\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n" + plainHead + "400 Bad Request", false},
        OwnAnswer{"ConflictingLengths",
                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                  "HTTP/1.1 400 Bad Request\r\n" + plainHead + "400 Bad Request", false},
        OwnAnswer{"OptionsStarIsAnsweredHere", "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\nConnection: close\r\n\r\n", false},
        OwnAnswer{
            "OtherExpectationFails", "GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: *\r\nContent-Length: 0\r\n\r\n",
            false},
        OwnAnswer{"Http10NeedsNoHost", "GET / HTTP/1.0\r\n\r\n",
                  "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\n\r\nok",
                  true},
        OwnAnswer{"ConnectNeedsNoHost", "CONNECT example.test:443 HTTP/1.1\r\nConnection: close\r\n\r\n",
                  okAnswer, true},
        OwnAnswer{"MadeUpMethodReachesTheHandler",
                  "BREW /pot HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", okAnswer, true},
        OwnAnswer{"Http2PrefaceReachesTheHandlerAndCloses", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", okAnswer,
                  true}),
    [](const auto& row) { return std::string(row.param.name); });

// A client that half-closes in the middle of a head is told the head is malformed; one that closes
// before sending anything gets no answer.
TEST_F(ServerFixture, CutOffHeadsGetThePlain400OrNothing) {
    startServer([](server::ResponseWriter&, server::Request&) -> runtime::Task<void> { co_return; });
    // Cut after two whole lines but before the empty one, cut inside the request line, and nothing
    // sent at all.
    for (const std::string sent : {"GET / HTTP/1.1\r\nHost: x\r\n", "GET / HT", ""}) {
        const int fd = connect();
        ASSERT_GE(fd, 0);
        // Only the sending side is shut down next, so the server sees the end of input while its
        // answer can still be read here.
        testnet::sendAll(fd, sent);
        ::shutdown(fd, SHUT_WR);
        const std::string expected =
            sent.empty() ? "" : "HTTP/1.1 400 Bad Request\r\n" + plainHead + "400 Bad Request";
        EXPECT_EQ(testnet::readUntilClose(fd, 3s), expected) << sent;
        ::close(fd);
    }
    // One server took all three connections, so this covers them together.
    EXPECT_EQ(handlerCalls_.load(), 0);
}

// A head over the limit: the 431 answer, then the server stops sending, waits half a second for the
// client to read it, and closes.
TEST_F(ServerFixture, OversizedHeadGets431AndAGracefulClose) {
    startServer([](server::ResponseWriter&, server::Request&) -> runtime::Task<void> { co_return; });
    const int fd = connect();
    ASSERT_GE(fd, 0);
    // The value alone is 1052672 bytes; with 32 bytes before it and 4 after, the head has 1052708.
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1048576 + 4096, 'a') + "\r\n\r\n";
    testnet::sendAll(fd, head.substr(0, 1048576 + 8192));
    const std::string answer = testnet::readUntilClose(fd, 3s);
    EXPECT_EQ(answer, "HTTP/1.1 431 Request Header Fields Too Large\r\n" + plainHead +
                          "431 Request Header Fields Too Large");
    // Has to follow the read above: the check expects end of stream next, and unread answer bytes
    // would count as a fault.
    expectGracefulClose(fd);
    EXPECT_EQ(handlerCalls_.load(), 0);
    ::close(fd);
}

}  // namespace
