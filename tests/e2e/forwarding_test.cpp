// Forwarding through the real binary to a scripted upstream that records the exact bytes it receives.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <thread>
#include <tuple>
#include <vector>

#include "gzip_bytes.hpp"
#include "net.hpp"
#include "sandbox.hpp"
#include "scripted_peer.hpp"

namespace {

using e2e::Sandbox;
using testnet::PeerConn;
using testnet::ScriptedPeer;
using namespace std::chrono_literals;
using testnet::maskDate;

constexpr int upstreamPort = 8081;

class Forwarding : public ::testing::Test {
  protected:
    void start(const std::string& host = "127.0.0.1", int port = upstreamPort) {
        box_.writeConfig("proxy:\n  port: 8080\nostrel:\n  host: " + host +
                         "\n  port: " + std::to_string(port) + "\n");
        box_.start();
        ASSERT_EQ(box_.nextLogLine(), "Транслятор brevlo запущен на порту :8080");
        ASSERT_TRUE(Sandbox::waitListening(8080));
    }
    int client() { return testnet::connectTcp("127.0.0.1", 8080); }
    std::string exchange(const std::string& request, std::chrono::milliseconds wait = 5s) {
        const int fd = client();
        testnet::sendAll(fd, request);
        std::string answer = testnet::readUntilClose(fd, wait);
        ::close(fd);
        return answer;
    }

    Sandbox box_;
};

TEST_F(Forwarding, RequestGoesUpInTheFixedOrderAndTheAnswerComesBack) {
    std::string received;
    ScriptedPeer upstream("127.0.0.1", upstreamPort, [&](PeerConn& c, int) {
        received = c.readRequest();
        c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nX-Up: yes\r\n\r\nnope");
    });
    start();
    const std::string answer = exchange(
        "GET /status?x=1 HTTP/1.1\r\nHost: front.example\r\nX-B: 2\r\nAccept: a\r\nx-a: 1\r\nConnection: "
        "close\r\n\r\n");
    EXPECT_EQ(
        received,
        "GET /status?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: brevlo-proxy-ostrel/1.0\r\nAccept: a\r\n"
        "Connection: close\r\nX-A: 1\r\nX-B: 2\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(
        maskDate(answer),
        "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nX-Up: yes\r\nDate: *\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\nnope");
    EXPECT_EQ(box_.nextLogLine(), "Получен запрос | URL: /status?x=1 | Проксирование на 127.0.0.1:8081");
    EXPECT_EQ(box_.drainLog(200ms), "");
}

// An absolute-form target may carry the client's credentials; the log line names the target without
// them. (Joined behind the configured host and port, such a target makes no usable upstream URL.)
TEST_F(Forwarding, AbsoluteTargetIsLoggedWithoutUserInformation) {
    start();
    exchange("GET http://u:s3cret@h.example/a?b HTTP/1.1\r\nHost: h.example\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(box_.nextLogLine(),
              "Получен запрос | URL: http://h.example/a?b | Проксирование на 127.0.0.1:8081");
    const std::string rest = box_.drainLog(300ms);
    EXPECT_EQ(rest.find("s3cret"), std::string::npos) << rest;
}

TEST_F(Forwarding, UpstreamDownGivesTheRoundTripAnswer) {
    start("127.0.0.1", 9);
    const std::string answer = exchange("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(maskDate(answer),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 69\r\nConnection: close\r\n\r\n"
              "Ошибка при выполнении прокси-запроса\n");
    EXPECT_EQ(box_.nextLogLine(), "Получен запрос | URL: /a | Проксирование на 127.0.0.1:9");
    EXPECT_EQ(
        box_.nextLogLine(),
        "Ошибка при выполнении прокси-запроса | Ошибка: dial tcp 127.0.0.1:9: connect: connection refused");
}

TEST_F(Forwarding, BodyGoesUpChunkedAndConnectionsAreReused) {
    std::vector<std::string> requests;
    std::mutex m;
    ScriptedPeer upstream("127.0.0.1", upstreamPort, [&](PeerConn& c, int) {
        for (;;) {
            std::string r = c.readRequest();
            if (r.empty()) return;
            {
                std::lock_guard lock(m);
                requests.push_back(r);
            }
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    start();
    const int fd = client();
    testnet::sendAll(fd,
                     "POST /j HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
                     "9\r\n\r\n{\"a\": 1}\n");
    EXPECT_NE(testnet::readAtLeast(fd, 100, 3s).find("\r\n\r\nok"), std::string::npos);
    testnet::sendAll(fd, "DELETE /j HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(testnet::readAtLeast(fd, 100, 3s).find("\r\n\r\nok"), std::string::npos);
    ::close(fd);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(
        requests[0],
        "POST /j HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: brevlo-proxy-ostrel/1.0\r\nTransfer-Encoding: "
        "chunked\r\n"
        "Content-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n9\r\n{\"a\": 1}\n\r\n0\r\n\r\n");
    EXPECT_EQ(requests[1],
              "DELETE /j HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: "
              "brevlo-proxy-ostrel/1.0\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(upstream.connections(), 1);
}

TEST_F(Forwarding, GzipIsUndoneOnlyWhenTheTransportAskedForIt) {
    const std::string plain(5000, 'z');
    const std::string packed = testnet::gzipped(plain, Z_DEFAULT_COMPRESSION);
    ScriptedPeer upstream("127.0.0.1", upstreamPort, [&](PeerConn& c, int) {
        for (;;) {
            if (c.readRequest().empty()) return;
            c.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(packed.size()) + "\r\n\r\n" + packed);
        }
    });
    start();
    const std::string decoded = exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(decoded.find("Content-Encoding"), std::string::npos) << decoded.substr(0, 300);
    EXPECT_NE(decoded.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(decoded.find(std::string(2048, 'z')), std::string::npos);

    const std::string raw =
        exchange("GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
    EXPECT_NE(raw.find("Content-Encoding: gzip\r\n"), std::string::npos);
    EXPECT_NE(raw.find("Content-Length: " + std::to_string(packed.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(raw.substr(raw.size() - packed.size()), packed);
}

struct UpstreamBytes {
    const char* name;
    std::string request;   // from the client, without its final empty line
    std::string upstream;  // what the upstream must receive
};

class UpstreamSees : public Forwarding, public ::testing::WithParamInterface<UpstreamBytes> {};

TEST_P(UpstreamSees, ExactBytes) {
    std::string received;
    ScriptedPeer upstream("127.0.0.1", upstreamPort, [&](PeerConn& c, int) {
        received = c.readRequest();
        c.send("HTTP/1.1 204 No Content\r\n\r\n");
    });
    start();
    exchange(GetParam().request + "Connection: close\r\n\r\n");
    EXPECT_EQ(received, GetParam().upstream);
}

const std::string ua = "User-Agent: brevlo-proxy-ostrel/1.0\r\n";

INSTANTIATE_TEST_SUITE_P(
    Forwarding, UpstreamSees,
    ::testing::Values(
        UpstreamBytes{"FragmentCutsTheQuery", "GET /a?x=1#y HTTP/1.1\r\nHost: x\r\n",
                      "GET /a?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ua +
                          "Connection: close\r\nAccept-Encoding: gzip\r\n\r\n"},
        UpstreamBytes{"PutWithoutBodyDeclaresZero", "PUT /p HTTP/1.1\r\nHost: x\r\n",
                      "PUT /p HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ua +
                          "Content-Length: 0\r\nConnection: close\r\nAccept-Encoding: gzip\r\n\r\n"},
        UpstreamBytes{
            "EmptyUserAgentIsLeftOut", "GET / HTTP/1.1\r\nHost: x\r\nUser-Agent:\r\n",
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept-Encoding: gzip\r\n\r\n"},
        UpstreamBytes{"RepeatedHeadersKeepTheirOrder",
                      "GET / HTTP/1.1\r\nHost: x\r\nAccept: b\r\nUser-Agent: curl/8\r\naccept: a\r\n",
                      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/8\r\nAccept: b\r\nAccept: a\r\n"
                      "Connection: close\r\nAccept-Encoding: gzip\r\n\r\n"},
        UpstreamBytes{
            "RangeAsksForNoEncoding", "GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n",
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ua + "Connection: close\r\nRange: bytes=0-1\r\n\r\n"},
        UpstreamBytes{"HeadAsksForNoEncoding", "HEAD / HTTP/1.1\r\nHost: x\r\n",
                      "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ua + "Connection: close\r\n\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// The upstream's body ends in an error: the client's answer is never completed, and nothing is logged
// beyond the received-request line. Where the upstream declared a length, the client gets the head with
// that length and the bytes that came, then the close, which the length already shows to be early. Where
// the framing would be the server's own (a length it computes, or chunks), a body cut under 512 bytes
// gets no answer at all, and a longer one ends with the close, short of its terminating chunk.
enum class Outcome { Nothing, ShortOfDeclared, Unterminated };

struct BrokenBody {
    std::string name;
    std::string answer;  // the upstream's whole answer, after which it closes
    Outcome outcome;
    std::string body;  // ShortOfDeclared: the body bytes the upstream sent
};
void PrintTo(const BrokenBody& c, std::ostream* os) {
    *os << c.name;
}

// Each answer ends with an orderly close, or with a reset that may overtake the last bytes.
class BrokenBodies : public Forwarding, public ::testing::WithParamInterface<std::tuple<BrokenBody, bool>> {};

TEST_P(BrokenBodies, AreNeverCompleted) {
    const auto& [c, reset] = GetParam();
    ScriptedPeer upstream("127.0.0.1", upstreamPort, [&, reset = reset](PeerConn& conn, int) {
        conn.readRequest();
        conn.send(c.answer);
        if (reset) {
            const linger abortive{1, 0};
            ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        conn.close();
    });
    start();
    const int fd = client();
    testnet::sendAll(fd, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string got = testnet::readUntilClose(fd, 3s);
    EXPECT_TRUE(testnet::closedWithin(fd, 100ms)) << "the connection stayed open";
    ::close(fd);
    const size_t end = got.find("\r\n\r\n");
    const std::string head = end == std::string::npos ? got : got.substr(0, end + 2);
    const std::string body = end == std::string::npos ? "" : got.substr(end + 4);
    switch (c.outcome) {
        case Outcome::Nothing:
            EXPECT_EQ(got, "");
            break;
        case Outcome::ShortOfDeclared:
            ASSERT_NE(end, std::string::npos) << got;
            EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
            EXPECT_EQ(testnet::headerOf(head, "Content-Length"), "1000") << head;
            if (reset) {
                EXPECT_LE(body.size(), c.body.size());
                EXPECT_EQ(body, c.body.substr(0, body.size()));
            } else {
                EXPECT_EQ(body, c.body);
            }
            break;
        case Outcome::Unterminated:
            // A reset may overtake everything, the head included.
            if (reset && got.empty()) break;
            ASSERT_NE(end, std::string::npos) << got;
            EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
            EXPECT_EQ(testnet::headerOf(head, "Content-Length"), "") << head;
            EXPECT_EQ(testnet::headerOf(head, "Transfer-Encoding"), "chunked") << head;
            EXPECT_EQ(body.find("\r\n0\r\n"), std::string::npos) << "terminating chunk sent";
            break;
    }
    EXPECT_EQ(box_.nextLogLine(), "Получен запрос | URL: /b | Проксирование на 127.0.0.1:8081");
    EXPECT_EQ(box_.drainLog(200ms), "");
}

std::string gzipAnswer(const std::string& packed, size_t declared) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(declared) +
           "\r\n\r\n" + packed;
}
std::string gzipAnswer(const std::string& packed) {
    return gzipAnswer(packed, packed.size());
}

// The gzip trailer (CRC-32, then the length) cut off, or its checksum made wrong.
std::string truncatedGzip(const std::string& plain) {
    const std::string packed = testnet::gzipped(plain, Z_DEFAULT_COMPRESSION);
    return packed.substr(0, packed.size() - 8);
}
std::string badChecksumGzip(const std::string& plain) {
    std::string packed = testnet::gzipped(plain, Z_DEFAULT_COMPRESSION);
    packed[packed.size() - 8] = static_cast<char>(packed[packed.size() - 8] ^ 0x5a);
    return packed;
}

// Bytes that do not compress, so that a cut compressed stream decodes to fewer bytes than it holds.
std::string noise(size_t n) {
    std::string out(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char& ch : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = static_cast<char>(x);
    }
    return out;
}

const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

std::vector<BrokenBody> brokenBodies() {
    std::vector<BrokenBody> rows;
    const std::string packed = testnet::gzipped(noise(4000), Z_DEFAULT_COMPRESSION);
    for (size_t cut : {0, 100, 511}) {
        const std::string n = std::to_string(cut);
        const std::string sent(cut, 'l');
        rows.push_back({"LengthCutAt" + n, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + sent,
                        Outcome::ShortOfDeclared, sent});
        rows.push_back(
            {"ChunkedCutAt" + n, chunkedHead + "400\r\n" + std::string(cut, 'c'), Outcome::Nothing, ""});
        rows.push_back(
            {"GzipCutAt" + n, gzipAnswer(packed.substr(0, cut), packed.size()), Outcome::Nothing, ""});
    }
    rows.push_back({"ChunkedCutAfter1024Bytes",
                    chunkedHead + "400\r\n" + std::string(1024, 'c') + "\r\n400\r\n" + std::string(100, 'c'),
                    Outcome::Unterminated, ""});
    rows.push_back(
        {"GzipTruncatedUnder512", gzipAnswer(truncatedGzip(std::string(300, 'g'))), Outcome::Nothing, ""});
    // Decoded far past one relay block, so that part of it has gone out before the checksum fails.
    rows.push_back({"GzipBadChecksumOver512", gzipAnswer(badChecksumGzip(std::string(1000000, 'g'))),
                    Outcome::Unterminated, ""});
    return rows;
}

std::string brokenBodyName(const ::testing::TestParamInfo<std::tuple<BrokenBody, bool>>& info) {
    const auto& [c, reset] = info.param;
    return c.name + (reset ? "Reset" : "Close");
}

INSTANTIATE_TEST_SUITE_P(Forwarding, BrokenBodies,
                         ::testing::Combine(::testing::ValuesIn(brokenBodies()), ::testing::Bool()),
                         brokenBodyName);

// A body of undeclared length: under 512 bytes the client gets a computed length, from 512 on chunks.
TEST_F(Forwarding, UndeclaredLengthsAreFramedByTheServer) {
    std::atomic<size_t> size{100};
    ScriptedPeer upstream("127.0.0.1", upstreamPort, [&](PeerConn& c, int) {
        c.readRequest();
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(size, 'u'));
        c.close();
    });
    start();
    const std::string shortAnswer = exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(shortAnswer.find("Content-Length: 100\r\n"), std::string::npos) << shortAnswer;
    size = 600;
    const std::string longAnswer = exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(longAnswer.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << longAnswer;
    EXPECT_EQ(longAnswer.find("Content-Length"), std::string::npos);
}

}  // namespace

// Large length-framed bodies, which the service moves from socket to socket without copying them:
// every byte arrives in order, the upstream connection carries the next exchange afterwards, and an
// upstream that closes early leaves the client short of the declared length, never with a whole-looking
// answer.
TEST_F(Forwarding, LargeBodiesArriveWholeOrVisiblyShort) {
    constexpr size_t size = 3 * 1024 * 1024;
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 31 + i / 4096) % 251);
    std::atomic<size_t> cutAt{size};
    ScriptedPeer upstream("127.0.0.1", upstreamPort, [&](PeerConn& c, int) {
        for (;;) {
            if (c.readRequest().empty()) return;
            const size_t n = cutAt;
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
            // In pieces with pauses, so that the service runs out of bytes to move more than once.
            for (size_t at = 0; at < n; at += 256 * 1024) {
                c.send(std::string_view(body).substr(at, std::min<size_t>(256 * 1024, n - at)));
                if (at % (1024 * 1024) == 0) std::this_thread::sleep_for(20ms);
            }
            if (n < size) {
                c.close();
                return;
            }
        }
    });
    start();
    const std::string get = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    const int fd = client();
    for (int round = 0; round < 2; ++round) {
        testnet::sendAll(fd, get);
        std::string head;
        for (int i = 0; i < 100 && head.find("\r\n\r\n") == std::string::npos; ++i) {
            head += testnet::readAtLeast(fd, 1, 3s);
        }
        const size_t headEnd = head.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << head;
        std::string got = head.substr(headEnd + 4);
        got += testnet::readAtLeast(fd, size - got.size(), 10s);
        ASSERT_EQ(got.size(), size) << "round " << round;
        EXPECT_TRUE(got == body) << "round " << round << ": the bytes differ";
    }
    ::close(fd);
    EXPECT_EQ(upstream.connections(), 1);

    cutAt = size / 2 + 1000;
    const std::string cut = exchange(get, 10s);
    const size_t headEnd = cut.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(cut.size() - headEnd - 4, cutAt.load()) << "what the upstream sent, then the close";
    EXPECT_TRUE(cut.compare(headEnd + 4, std::string::npos, body, 0, cutAt) == 0);
}

namespace {

// The upstream answers while the client is still sending the request body. Once the answer is relayed,
// the server drains what is left of the body, up to 256 KiB (counted after chunk decoding): a body that
// ends within that keeps the connection for the next request; a longer one gets "Connection: close",
// then the sending side shut down and the close half a second later.
struct UnreadBody {
    size_t remaining;
    bool chunked;
};
void PrintTo(const UnreadBody& c, std::ostream* os) {
    *os << c.remaining << (c.chunked ? " chunked" : " by length");
}

std::string chunkOf(std::string_view data) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

class UnreadBodies : public Forwarding, public ::testing::WithParamInterface<UnreadBody> {};

TEST_P(UnreadBodies, AreDrainedUpTo256KiB) {
    const auto [remaining, chunked] = GetParam();
    const bool kept = remaining <= 256 * 1024;
    std::atomic<bool> answered{false};
    ScriptedPeer upstream("127.0.0.1", upstreamPort, [&](PeerConn& c, int index) {
        if (index == 0) {
            c.readHead();
            c.readBytes(std::string_view("5\r\nfirst\r\n").size());  // the part the client sent at once
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly");
            answered = true;
            c.waitClosed(5s);
            return;
        }
        while (!c.readRequest().empty()) c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
    });
    start();
    const int fd = client();
    const std::string framing = chunked
                                    ? "Transfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n"
                                    : "Content-Length: " + std::to_string(5 + remaining) + "\r\n\r\nfirst";
    testnet::sendAll(fd, "POST /up HTTP/1.1\r\nHost: x\r\n" + framing);
    for (int i = 0; i < 500 && !answered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(answered);
    std::this_thread::sleep_for(300ms);  // the answer is relayed and the handler has returned
    // The rest, in pieces as a client sends them; a declared length that is too long is not read at all.
    if (chunked || kept) {
        const std::string piece(16 * 1024, 'r');
        for (size_t left = remaining; left > 0;) {
            const size_t n = std::min(left, piece.size());
            const std::string_view data(piece.data(), n);
            const std::string frame = chunked ? chunkOf(data) : std::string(data);
            ASSERT_TRUE(testnet::sendAll(fd, frame));
            left -= n;
        }
        if (chunked) {
            ASSERT_TRUE(testnet::sendAll(fd, "0\r\n\r\n"));
        }
    }
    std::string answer;
    for (int i = 0; i < 100 && answer.find("early") == std::string::npos; ++i)
        answer += testnet::readAtLeast(fd, 1, 3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nearly"), std::string::npos) << answer;
    if (kept) {
        EXPECT_EQ(testnet::headerOf(answer, "Connection"), "") << answer;
        ASSERT_TRUE(testnet::sendAll(fd, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string next = testnet::readAtLeast(fd, 1, 3s);
        EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
        EXPECT_NE(next.find("\r\n\r\nnext"), std::string::npos) << next;
    } else {
        EXPECT_EQ(testnet::headerOf(answer, "Connection"), "close") << answer;
        EXPECT_EQ(testnet::gracefulCloseFault(fd), "");
    }
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Forwarding, UnreadBodies,
                         ::testing::Values(UnreadBody{1000, false}, UnreadBody{1000, true},
                                           UnreadBody{262144, false}, UnreadBody{262144, true},
                                           UnreadBody{262145, false}, UnreadBody{262145, true}),
                         [](const auto& row) {
                             return std::to_string(row.param.remaining) +
                                    (row.param.chunked ? "Chunked" : "Length");
                         });

}  // namespace
