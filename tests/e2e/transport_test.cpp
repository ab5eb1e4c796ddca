// The upstream transport through the real binary: repeats on stale connections, interim answers,
// 100-continue, broken framing and the memory oversized heads leave, idle connections and the pool's
// limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "net.hpp"
#include "sandbox.hpp"
#include "scripted_peer.hpp"

namespace {

using e2e::Sandbox;
using testnet::PeerConn;
using testnet::ScriptedPeer;
using namespace std::chrono_literals;

const std::string roundTripFailure = "Ошибка при выполнении прокси-запроса | Ошибка: ";
const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class Transport : public ::testing::Test {
  protected:
    void start(const std::string& host = "127.0.0.1", const std::string& port = "8081") {
        box_.writeConfig("proxy:\n  port: 8080\nostrel:\n  host: '" + host + "'\n  port: " + port + "\n");
        box_.start();
        ASSERT_EQ(box_.nextLogLine(), "Транслятор brevlo запущен на порту :8080");
        ASSERT_TRUE(Sandbox::waitListening(8080));
    }
    static std::string exchange(const std::string& request, std::chrono::milliseconds wait = 5s) {
        const int fd = testnet::connectTcp("127.0.0.1", 8080);
        testnet::sendAll(fd, request);
        std::string answer = testnet::readUntilClose(fd, wait);
        ::close(fd);
        return answer;
    }
    static std::string statusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
    // The failure line that follows the received-request line of one request.
    std::string failureLine() {
        box_.nextLogLine();
        return box_.nextLogLine().value_or("<none>");
    }

    Sandbox box_;
};

const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The upstream closed a pooled connection just as it was taken: a GET goes again on a new connection,
// a POST with a body does not.
TEST_F(Transport, StaleConnectionRepeatsOnlyBodilessRequests) {
    ScriptedPeer upstream("127.0.0.1", 8081, [](PeerConn& c, int index) {
        if (index == 0) {
            c.readRequest();
            c.send(okAnswer);
            c.readHead();  // the next request arrives on the kept connection: hang up without a word
            c.close();
            return;
        }
        while (!c.readRequest().empty()) c.send(okAnswer);
    });
    start();
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 200 OK");
    EXPECT_EQ(upstream.connections(), 2);
}

TEST_F(Transport, StaleConnectionIsNotRepeatedForABody) {
    ScriptedPeer upstream("127.0.0.1", 8081, [](PeerConn& c, int index) {
        c.readRequest();
        if (index == 0) {
            c.send(okAnswer);
            c.readHead();
            c.close();
            return;
        }
        c.send(okAnswer);
    });
    start();
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 200 OK");
    const std::string post =
        "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc";
    EXPECT_EQ(statusOf(exchange(post)), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(upstream.connections(), 1);
    box_.nextLogLine();
    // Whether the upstream's close shows first as the end of its answer or as a failed write of the
    // body is a race; either way the exchange fails once.
    const std::string line = failureLine();
    EXPECT_TRUE(line == roundTripFailure + "EOF" ||
                line.rfind(roundTripFailure + "write tcp 127.0.0.1:", 0) == 0)
        << line;
}

TEST_F(Transport, InterimAnswersArePassedOverUpToFive) {
    std::atomic<int> interim{5};
    ScriptedPeer upstream("127.0.0.1", 8081, [&](PeerConn& c, int) {
        c.readRequest();
        for (int i = 0; i < interim; ++i) c.send("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n");
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        c.waitClosed(2s);
    });
    start();
    const std::string five = exchange(get);
    EXPECT_EQ(statusOf(five), "HTTP/1.1 200 OK");
    EXPECT_EQ(five.find("103"), std::string::npos);
    interim = 6;
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 500 Internal Server Error");
    box_.nextLogLine();
    EXPECT_EQ(failureLine(), roundTripFailure + "too many 1xx informational responses");
}

TEST_F(Transport, ContradictoryOrOversizedHeadsFailTheRoundTrip) {
    std::atomic<int> which{0};
    ScriptedPeer upstream("127.0.0.1", 8081, [&](PeerConn& c, int) {
        c.readRequest();
        if (which == 0) c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc");
        if (which == 1)
            c.send("HTTP/1.1 200 OK\r\nX-Big: " + std::string(10 * 1024 * 1024 + 10, 'b') + "\r\n\r\n");
        if (which == 2) c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n");
        c.waitClosed(3s);
    });
    start();
    for (int i = 0; i < 3; ++i) {
        which = i;
        EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 500 Internal Server Error") << i;
        const std::string line = failureLine();
        EXPECT_EQ(line.rfind(roundTripFailure, 0), 0u) << line;
    }
}

long rssKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Heads too large to relay, many at once on every loop, three rounds of them: the memory each took
// goes back to the system, rather than staying with the allocator of its loop's thread for the next.
TEST_F(Transport, OversizedHeadsLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
#endif
    ScriptedPeer upstream("127.0.0.1", 8081, [&](PeerConn& c, int) {
        c.readRequest();
        c.send("HTTP/1.1 200 OK\r\nX-Big: " + std::string(10 * 1024 * 1024 + 10, 'b') + "\r\n\r\n");
        c.waitClosed(3s);
    });
    start();
    const long before = rssKib(box_.pid());
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> clients;
        for (int i = 0; i < 32; ++i) {
            clients.emplace_back(
                [] { EXPECT_EQ(statusOf(exchange(get, 20s)), "HTTP/1.1 500 Internal Server Error"); });
        }
        for (std::thread& client : clients) client.join();
    }
    const long after = rssKib(box_.pid());
    // Some 5 MiB where each loop keeps what its burst needs; 300 when every loop kept its largest.
    EXPECT_LT(after - before, 64 * 1024) << "RSS " << before << " KiB before, " << after << " after";
}

// "100 Continue" from the upstream releases the body at once; without it the body follows after 1 s.
TEST_F(Transport, ExpectContinueWaitsForTheUpstream) {
    std::atomic<bool> sendContinue{true};
    std::atomic<long> bodyDelayMs{-1};
    ScriptedPeer upstream("127.0.0.1", 8081, [&](PeerConn& c, int) {
        const std::string head = c.readHead();
        const auto headAt = std::chrono::steady_clock::now();
        if (sendContinue) {
            EXPECT_EQ(c.readBytes(1, 300ms), "") << "body sent before 100 Continue";
            c.send("HTTP/1.1 100 Continue\r\n\r\n");
        }
        const std::string body = c.readBytes(14, 3s);  // "4\r\nabcd\r\n0\r\n\r\n"
        bodyDelayMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - headAt)
                .count();
        EXPECT_EQ(body, "4\r\nabcd\r\n0\r\n\r\n");
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        c.waitClosed(2s);
    });
    start();
    const std::string put =
        "PUT /u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: "
        "close\r\n\r\n";
    for (bool withContinue : {true, false}) {
        sendContinue = withContinue;
        const int fd = testnet::connectTcp("127.0.0.1", 8080);
        testnet::sendAll(fd, put);
        EXPECT_EQ(testnet::readAtLeast(fd, 25, 3s), "HTTP/1.1 100 Continue\r\n\r\n");
        testnet::sendAll(fd, "abcd");
        EXPECT_EQ(statusOf(testnet::readUntilClose(fd, 3s)), "HTTP/1.1 200 OK");
        ::close(fd);
        if (withContinue) {
            EXPECT_LT(bodyDelayMs.load(), 900);
        } else {
            EXPECT_GE(bodyDelayMs.load(), 900);
        }
    }
}

// For a GET the transport waits briefly for the first body byte before it chooses the framing; that
// wait is the body's first read, so a client that asked for leave to send gets its "100 Continue" then,
// before anything goes upstream. A body that turns out empty goes without any framing.
TEST_F(Transport, ContinueIsSentDuringTheFirstByteWait) {
    struct Row {
        const char* name;
        std::string clientBody;
        std::string upstream;  // the head and body the upstream must receive
    };
    const std::string head = "GET /e HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: brevlo-proxy-ostrel/1.0\r\n";
    const std::string rest = "Connection: close\r\nExpect: 100-continue\r\nAccept-Encoding: gzip\r\n\r\n";
    const Row rows[] = {
        {"empty", "0\r\n\r\n", head + rest},
        {"four bytes", "4\r\nabcd\r\n0\r\n\r\n",
         head + "Transfer-Encoding: chunked\r\n" + rest + "4\r\nabcd\r\n0\r\n\r\n"},
    };
    std::atomic<bool> clientHadContinue{false};
    std::atomic<bool> continueBeforeHead{false};
    std::atomic<size_t> bodySize{0};
    std::string received;
    ScriptedPeer upstream("127.0.0.1", 8081, [&](PeerConn& c, int) {
        std::string got = c.readHead();
        continueBeforeHead = clientHadContinue.load();
        if (got.find("Transfer-Encoding: chunked") != std::string::npos)
            c.send("HTTP/1.1 100 Continue\r\n\r\n");
        got += c.readBytes(bodySize, 3s);
        received = got;
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        c.waitClosed(2s);
    });
    start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clientHadContinue = false;
        bodySize = row.upstream.size() - row.upstream.find("\r\n\r\n") - 4;
        const int fd = testnet::connectTcp("127.0.0.1", 8080);
        testnet::sendAll(
            fd,
            "GET /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n");
        EXPECT_EQ(testnet::readAtLeast(fd, 25, 3s), "HTTP/1.1 100 Continue\r\n\r\n");
        clientHadContinue = true;
        testnet::sendAll(fd, row.clientBody);
        EXPECT_EQ(statusOf(testnet::readUntilClose(fd, 3s)), "HTTP/1.1 200 OK");
        ::close(fd);
        EXPECT_TRUE(continueBeforeHead.load()) << "the request went upstream before the client had its 100";
        EXPECT_EQ(received, row.upstream);
    }
}

// Bytes that arrive on an idle pooled connection close it; a 408 goes silently, anything else is logged.
TEST_F(Transport, UnsolicitedBytesOnAnIdleConnection) {
    std::atomic<bool> farewell{false};
    ScriptedPeer upstream("127.0.0.1", 8081, [&](PeerConn& c, int) {
        c.readRequest();
        c.send(okAnswer);
        std::this_thread::sleep_for(200ms);
        c.send(farewell ? "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n" : "surprise\x01");
        c.waitClosed(2s);
    });
    start();
    exchange(get);
    EXPECT_TRUE(box_.nextLogLine().has_value());  // the received-request line
    EXPECT_EQ(
        box_.nextLogLine(2s),
        "Unsolicited response received on idle HTTP channel starting with \"surprise\\x01\"; err=<nil>");
    farewell = true;
    exchange(get);
    EXPECT_TRUE(box_.nextLogLine().has_value());
    EXPECT_EQ(box_.drainLog(600ms), "");
    EXPECT_EQ(upstream.connections(), 2);
}

// A burst of four opens four connections; afterwards only two stay idle in the pool.
TEST_F(Transport, AtMostTwoIdleConnectionsPerPool) {
    std::atomic<int> closedByService{0};
    ScriptedPeer upstream("127.0.0.1", 8081, [&](PeerConn& c, int) {
        for (;;) {
            if (c.readRequest().empty()) {
                ++closedByService;
                return;
            }
            std::this_thread::sleep_for(300ms);  // slow enough that the four overlap
            c.send(okAnswer);
        }
    });
    start();
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) clients.emplace_back([] { exchange(get); });
    for (auto& t : clients) t.join();
    EXPECT_EQ(upstream.connections(), 4);
    for (int i = 0; i < 50 && closedByService < 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(closedByService.load(), 2);
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 200 OK");
    EXPECT_EQ(upstream.connections(), 4);  // served from the pool
}

// While a new connection is still being opened, a connection of the same pool that another exchange
// gives back is taken instead. The upstream's accept queue is kept full, so the new connection cannot
// be made; the second request must still be served, on the first connection.
TEST_F(Transport, ConnectionFreedWhileDialingIsTakenInstead) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8081);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    start();

    std::string second;
    std::thread first(
        [&] { second = exchange("GET /one HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); });
    const int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    PeerConn upstreamA(a);
    EXPECT_EQ(upstreamA.readHead().substr(0, 8), "GET /one");
    const int filler = testnet::connectTcp("127.0.0.1", 8081);  // the one queue place: now full

    std::string answerTwo;
    std::thread secondClient(
        [&] { answerTwo = exchange("GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); });
    std::this_thread::sleep_for(300ms);  // the second exchange is now opening a connection, in vain
    upstreamA.send(okAnswer);
    EXPECT_EQ(upstreamA.readHead(3s).substr(0, 8), "GET /two");
    upstreamA.send(okAnswer);
    secondClient.join();
    first.join();
    EXPECT_EQ(statusOf(answerTwo), "HTTP/1.1 200 OK");
    ::close(filler);
    ::close(a);
    ::close(listener);
}

struct BadUpstream {
    const char* name;
    std::string host;
    std::string port;
    std::string target;
    std::string failure;  // the logged description, or its beginning when it ends in "*"
};

class BadUpstreams : public Transport, public ::testing::WithParamInterface<BadUpstream> {};

TEST_P(BadUpstreams, GetTheRoundTripAnswer) {
    const BadUpstream& c = GetParam();
    start(c.host, c.port);
    const std::string answer =
        exchange("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(answer), "HTTP/1.1 500 Internal Server Error");
    const std::string line = failureLine();
    if (c.failure.back() == '*') {
        EXPECT_EQ(line.rfind(roundTripFailure + c.failure.substr(0, c.failure.size() - 1), 0), 0u) << line;
    } else {
        EXPECT_EQ(line, roundTripFailure + c.failure);
    }
}

INSTANTIATE_TEST_SUITE_P(Transport, BadUpstreams,
                         ::testing::Values(BadUpstream{"PortZero", "127.0.0.1", "0", "/a",
                                                       "dial tcp 127.0.0.1:0: connect: connection refused"},
                                           BadUpstream{"PortTooLarge", "127.0.0.1", "70000", "/a",
                                                       "dial tcp: address 70000: invalid port"},
                                           BadUpstream{"UnknownName", "no-such-host.invalid", "80", "/a",
                                                       "dial tcp: lookup no-such-host.invalid: no such host"},
                                           BadUpstream{"AbsoluteTargetMakesNoUsableName", "127.0.0.1", "8081",
                                                       "http://other.test/x", "dial tcp: lookup *"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Transport, EmptyHostReachesTheLocalMachine) {
    std::string head;
    ScriptedPeer upstream("127.0.0.1", 8081, [&](PeerConn& c, int) {
        head = c.readRequest();
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    start("", "8081");
    EXPECT_EQ(statusOf(exchange(get)), "HTTP/1.1 200 OK");
    EXPECT_EQ(testnet::headerOf(head, "Host"), ":8081");
}

// The client leaves while the upstream prepares its answer: the exchange still runs to the upstream,
// nothing is logged for it, and the service serves on.
TEST_F(Transport, ClientGoneWhileTheUpstreamIsSlow) {
    std::atomic<bool> answered{false};
    ScriptedPeer upstream("127.0.0.1", 8081, [&](PeerConn& c, int) {
        if (c.readRequest().empty()) return;
        std::this_thread::sleep_for(500ms);
        answered = c.send("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x'));
        c.waitClosed(3s);
    });
    start();
    const int fd = testnet::connectTcp("127.0.0.1", 8080);
    testnet::sendAll(fd, get);
    ::close(fd);
    for (int i = 0; i < 100 && !answered; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(answered.load());
    EXPECT_TRUE(box_.nextLogLine().has_value());
    EXPECT_EQ(box_.drainLog(500ms), "");
    EXPECT_TRUE(box_.running());
}

}  // namespace
