// The SOCKS5 handshake on a runtime socket against a scripted proxy that checks every byte it receives,
// in a private network namespace.
#include "client/socks5_tunnel.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loop_harness.hpp"
#include "net.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Loop;
using runtime::Socket;
using runtime::Task;

constexpr int proxyPort = 1080;
const std::string user = "alice-user";
const std::string password = "pw-s3cret!";
// What the proxy sends after a successful reply, as if it came from the target: the client must read it
// as the first bytes of the tunnel, neither part of the reply nor lost to it.
const std::string tunnelBytes = "tunnel";

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// One round of the dialogue: the proxy expects exactly `expect`, then sends `answer`.
struct Round {
    std::string expect;
    std::string answer;
};

struct SocksCase {
    std::string name;
    std::string host;
    std::uint16_t port;
    bool withAuth;
    std::vector<Round> rounds;  // all the client may send; nothing further must come
    std::string error;          // expected description; empty for a tunnel that stands
    bool hangUp = false;        // the proxy closes after its last answer
};

void PrintTo(const SocksCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string greetNoAuth = bytes({5, 1, 0});
const std::string greetAuth = bytes({5, 2, 0, 2});
const std::string login = bytes({1, 10}) + user + bytes({10}) + password;
const std::string connectName = bytes({5, 1, 0, 3, 11}) + "ostrel.test" + bytes({0, 81});
const std::string connectV4 = bytes({5, 1, 0, 1, 192, 0, 2, 10, 0, 81});
const std::string connectV6 =
    bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90});
const std::string replyV4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
const std::string replyV6 = bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0x04, 0x38});
const std::string replyName = bytes({5, 0, 0, 3, 9}) + "proxy.lan" + bytes({0x04, 0x38});
const std::string longName = std::string(251, 'a') + ".lan";  // 255 bytes, the most a name may have

std::vector<SocksCase> cases() {
    return {
        {"NoAuthName", "ostrel.test", 81, false, {{greetNoAuth, bytes({5, 0})}, {connectName, replyV4}}, ""},
        {"AuthIPv4Literal",
         "192.0.2.10",
         81,
         true,
         {{greetAuth, bytes({5, 2})}, {login, bytes({1, 0})}, {connectV4, replyV6}},
         ""},
        {"IPv6LiteralNameInReply",
         "2001:db8::1",
         8080,
         false,
         {{greetNoAuth, bytes({5, 0})}, {connectV6, replyName}},
         ""},
        {"IPv6LiteralZoneLeftOut",
         "2001:db8::1%lo",
         8080,
         false,
         {{greetNoAuth, bytes({5, 0})}, {connectV6, replyV4}},
         ""},
        {"AuthOfferedButNotNeeded",
         "ostrel.test",
         81,
         true,
         {{greetAuth, bytes({5, 0})}, {connectName, replyV4}},
         ""},
        {"LongestName",
         longName,
         80,
         false,
         {{greetNoAuth, bytes({5, 0})}, {bytes({5, 1, 0, 3, 255}) + longName + bytes({0, 80}), replyV4}},
         ""},
        {"NameTooLong", longName + "x", 80, false, {}, "socks5: host name must be 1 to 255 bytes long"},
        {"LoginRefused",
         "ostrel.test",
         81,
         true,
         {{greetAuth, bytes({5, 2})}, {login, bytes({1, 1})}},
         "socks5: authentication failed"},
        {"NoAcceptableMethod",
         "ostrel.test",
         81,
         true,
         {{greetAuth, bytes({5, 0xff})}},
         "socks5: no acceptable authentication method"},
        {"MethodNotOffered",
         "ostrel.test",
         81,
         false,
         {{greetNoAuth, bytes({5, 2})}},
         "socks5: proxy chose authentication method 2, which was not offered"},
        {"Socks4Answer",
         "ostrel.test",
         81,
         false,
         {{greetNoAuth, bytes({4, 0x5a})}},
         "socks5: unexpected protocol version 4"},
        {"ConnectRefused",
         "ostrel.test",
         81,
         false,
         {{greetNoAuth, bytes({5, 0})}, {connectName, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
         "socks5: connect ostrel.test:81: connection refused"},
        {"IPv6HostUnreachable",
         "2001:db8::1",
         8080,
         false,
         {{greetNoAuth, bytes({5, 0})}, {connectV6, bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})}},
         "socks5: connect [2001:db8::1]:8080: host unreachable"},
        {"UnknownAddressTypeInReply",
         "ostrel.test",
         81,
         false,
         {{greetNoAuth, bytes({5, 0})}, {connectName, bytes({5, 0, 0, 9})}},
         "socks5: unknown address type 9 in reply"},
        {"ReplyCutShort",
         "ostrel.test",
         81,
         true,
         {{greetAuth, bytes({5, 2})}, {login, bytes({1, 0})}, {connectName, bytes({5, 0, 0, 1, 127, 0})}},
         "socks5: read: connection closed by proxy",
         true},
    };
}

struct Dial {
    std::string host;
    std::uint16_t port = 0;
    bool withAuth = false;
    Loop::Clock::duration limit = 5s;
};

// Connects to the proxy and runs the handshake; then, when it succeeded, reads the tunnel's first bytes.
struct TunnelOutcome {
    std::optional<std::string> result;
    std::string firstBytes;
    std::chrono::steady_clock::duration took{};
};

TunnelOutcome openTunnel(const Dial& dial) {
    TunnelOutcome out;
    auto loop = runtime_test::makeLoop();
    const bool finished =
        runtime_test::runUntilDone(*loop, [](Loop& l, const Dial& d, TunnelOutcome& o) -> Task<void> {
            std::error_code ec;
            Socket socket = Socket::open(l, AF_INET, ec);
            const sockaddr_in addr = runtime_test::loopback(proxyPort);
            if (!ec) ec = co_await socket.connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            if (ec) {
                o.result = "test could not connect: " + ec.message();
                co_return;
            }
            const auto start = Loop::Clock::now();
            std::string result = co_await client::openSocks5Tunnel(socket, d.host, d.port, user, password,
                                                                   d.withAuth, start + d.limit);
            o.took = Loop::Clock::now() - start;
            o.result = std::move(result);
            if (o.result->empty()) {
                const std::error_code readError =
                    co_await runtime_test::receiveAll(socket, o.firstBytes, tunnelBytes.size());
                EXPECT_FALSE(readError) << readError.message();
            }
        }(*loop, dial, out));
    EXPECT_TRUE(finished) << "the handshake never finished";
    return out;
}

class Socks5TunnelTest : public ::testing::TestWithParam<SocksCase> {
  protected:
    void SetUp() override { testnet::enterFreshNetworkNamespace(); }
};

TEST_P(Socks5TunnelTest, SendsExactBytesAndReadsExactlyTheAnswer) {
    const SocksCase& c = GetParam();
    std::vector<std::string> received;  // per round, then whatever came after the last
    std::optional<testnet::ScriptedPeer> proxy;
    proxy.emplace("127.0.0.1", proxyPort, [&](testnet::PeerConn& conn, int) {
        for (size_t i = 0; i < c.rounds.size(); ++i) {
            received.push_back(conn.readBytes(c.rounds[i].expect.size()));
            const bool last = i + 1 == c.rounds.size();
            conn.send(c.rounds[i].answer + (last && c.error.empty() ? tunnelBytes : ""));
        }
        if (c.hangUp) conn.close();
        received.push_back(conn.readBytes(1, 2s));  // ends early when the client closes
    });

    const TunnelOutcome out = openTunnel({c.host, c.port, c.withAuth});
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(*out.result, c.error);
    EXPECT_EQ(out.result->find(user), std::string::npos);
    EXPECT_EQ(out.result->find(password), std::string::npos);
    if (c.error.empty()) {
        EXPECT_EQ(out.firstBytes, tunnelBytes);
    }
    // A client that sent nothing may be done before the proxy even accepted; the script must still run.
    for (int i = 0; i < 200 && proxy->connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    proxy.reset();  // joins the script, so `received` is complete

    ASSERT_EQ(received.size(), c.rounds.size() + 1);
    for (size_t i = 0; i < c.rounds.size(); ++i) {
        EXPECT_EQ(received[i], c.rounds[i].expect) << "round " << i;
    }
    EXPECT_EQ(received.back(), "") << "bytes after the handshake";
}

INSTANTIATE_TEST_SUITE_P(Dialogues, Socks5TunnelTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<SocksCase>& row) { return row.param.name; });

class Socks5TunnelDeadline : public ::testing::Test {
  protected:
    void SetUp() override { testnet::enterFreshNetworkNamespace(); }
};

// A proxy that accepts and then goes silent, at any step, holds the handshake only until the deadline.
TEST_F(Socks5TunnelDeadline, SilentProxyRunsOutOfTheDialsTime) {
    for (const size_t answered : {0, 1}) {
        testnet::ScriptedPeer proxy("127.0.0.1", proxyPort, [&](testnet::PeerConn& conn, int) {
            conn.readBytes(greetNoAuth.size());
            if (answered > 0) conn.send(bytes({5, 0}));
            conn.waitClosed(5s);
        });
        const TunnelOutcome out = openTunnel({"ostrel.test", 81, false, 300ms});
        ASSERT_TRUE(out.result.has_value()) << answered;
        EXPECT_EQ(*out.result, "socks5: read: i/o timeout") << answered;
        EXPECT_GE(out.took, 300ms) << answered;
        EXPECT_LT(out.took, 3s) << answered;
    }
}

}  // namespace
