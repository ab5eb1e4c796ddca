// The SOCKS5 handshake against a scripted proxy that checks every byte it receives, in a private
// network namespace.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/socks5.hpp"
#include "net.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int proxyPort = 1080;
const std::string user = "alice-user";
const std::string password = "pw-s3cret!";
// What the proxy sends after a successful reply, as if it came from the target: the client must read it
// as the first bytes of the tunnel, neither part of the reply nor lost to it.
const std::string tunnelBytes = "tunnel";

// Takes ints so that a value such as 0xff needs no cast at the call. Bytes are pushed one at a
// time, so a zero is kept in the string, where a plain literal would end at it.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// One round of the dialogue: the proxy expects exactly `expect`, then sends `answer`.
struct Round {
    // Its length also tells the proxy how many bytes to read before answering, so a wrong length
    // here shifts the later rounds.
    std::string expect;
    std::string answer;
};

// The user name and password go to the client in all cases; `withAuth` alone decides whether it
// may offer them.
struct SocksCase {
    std::string name;
    std::string host;
    std::uint16_t port;
    bool withAuth;
    std::vector<Round> rounds;  // all the client may send; nothing further must come
    std::string error;          // expected description; empty for a tunnel that stands
    bool hangUp = false;        // the proxy closes after its last answer
};

// googletest finds this overload by argument type and prints the case's name in failure messages
// instead of a dump of the object's bytes.
void PrintTo(const SocksCase& c, std::ostream* os) {
    *os << c.name;
}

// Version 5, the number of methods, then the methods: 0 is no authentication, 2 is user name and
// password.
const std::string greetNoAuth = bytes({5, 1, 0});
const std::string greetAuth = bytes({5, 2, 0, 2});
// The login has a version of its own, 1 rather than 5. Both 10s are the lengths of `user` and
// `password` and must change with them.
const std::string login = bytes({1, 10}) + user + bytes({10}) + password;
// Address type 3 is a name with its length in front, 11 for "ostrel.test". The port follows with
// its high byte first: 0, 81.
const std::string connectName = bytes({5, 1, 0, 3, 11}) + "ostrel.test" + bytes({0, 81});
const std::string connectV4 = bytes({5, 1, 0, 1, 192, 0, 2, 10, 0, 81});
// Type 4 carries 16 address bytes with no length; the port is 0x1f90, which is 8080.
const std::string connectV6 =
    bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90});
// The three successful replies differ in address type and so in length: 10 bytes here, 22 for
// IPv6, 16 for the name. The client has to work out from the type where the reply ends and the
// tunnel begins.
const std::string replyV4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
const std::string replyV6 = bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0x04, 0x38});
const std::string replyName = bytes({5, 0, 0, 3, 9}) + "proxy.lan" + bytes({0x04, 0x38});
const std::string longName = std::string(251, 'a') + ".lan";  // 255 bytes, the most a name may have

// An empty error makes the proxy add the tunnel bytes to its last answer. In a failing case the
// last round is where the client must give up, and a case without rounds must fail before anything
// is sent.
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

class Socks5Test : public ::testing::TestWithParam<SocksCase> {
  protected:
    void SetUp() override { testnet::enterFreshNetworkNamespace(); }
};

TEST_P(Socks5Test, SendsExactBytesAndReadsTheAnswer) {
    const SocksCase& c = GetParam();
    // Filled on the proxy's thread, so it is read only after that thread is joined. Declared
    // before `proxy`, it also outlives the script when an assertion returns early.
    std::vector<std::string> received;  // per round, then whatever came after the last
    std::optional<testnet::ScriptedPeer> proxy;
    proxy.emplace("127.0.0.1", proxyPort, [&](testnet::PeerConn& conn, int) {
        for (size_t i = 0; i < c.rounds.size(); ++i) {
            received.push_back(conn.readBytes(c.rounds[i].expect.size()));
            const bool last = i + 1 == c.rounds.size();
            // Reply and tunnel bytes leave in one send, so a client that reads past the reply
            // swallows some of them. In NoAuthName that is 10 + 6 = 16 bytes.
            conn.send(c.rounds[i].answer + (last && c.error.empty() ? tunnelBytes : ""));
        }
        // In ReplyCutShort the client has 6 of the reply's 10 bytes by now; the close makes it
        // report the end of the connection rather than wait for its deadline.
        if (c.hangUp) conn.close();
        // One byte is enough to show that the client sent too much. This entry is added in every
        // case, hence the one more than the rounds checked below.
        received.push_back(conn.readBytes(1, 2s));  // ends early when the client closes
    });

    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort}, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::optional<std::string> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await client::socks5Connect(socket, c.host, c.port, user, password, c.withAuth,
                                                    std::chrono::steady_clock::now() + 5s);
        },
        asio::detached);
    // Returns once the coroutine has ended. `detached` drops an exception, which would show as a
    // `result` without a value; an empty string means success.
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.error);
    // Whatever the outcome, the description must not reveal the credentials.
    EXPECT_EQ(result->find(user), std::string::npos);
    EXPECT_EQ(result->find(password), std::string::npos);
    if (c.error.empty()) {
        // Starts as zero bytes, so tunnel bytes lost to the handshake leave a mismatch.
        std::string first(tunnelBytes.size(), '\0');
        asio::read(socket, asio::buffer(first), ec);
        EXPECT_EQ(first, tunnelBytes) << ec.message();
    }
    // Ends the script's last read early, before the join below waits for it.
    socket.close();
    // A client that sent nothing may be done before the proxy even accepted; the script must still run.
    for (int i = 0; i < 200 && proxy->connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    proxy.reset();  // joins the script, so `received` is complete

    // Must stop the test on a mismatch, since the loop indexes `received` by round. NameTooLong
    // expects a single, empty entry.
    ASSERT_EQ(received.size(), c.rounds.size() + 1);
    for (size_t i = 0; i < c.rounds.size(); ++i) {
        EXPECT_EQ(received[i], c.rounds[i].expect) << "round " << i;
    }
    EXPECT_EQ(received.back(), "") << "bytes after the handshake";
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Dialogues, Socks5Test, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<SocksCase>& row) { return row.param.name; });

class Socks5Deadline : public ::testing::Test {
  protected:
    void SetUp() override { testnet::enterFreshNetworkNamespace(); }
};

// A proxy that accepts and then goes silent, at any step, holds the handshake only until the deadline.
TEST_F(Socks5Deadline, SilentProxyRunsOutOfTheDialsTime) {
    // With 0 the proxy is silent after the greeting; with 1 it accepts "no authentication" and
    // leaves the connect request unanswered.
    for (const size_t answered : {0, 1}) {
        testnet::ScriptedPeer proxy("127.0.0.1", proxyPort, [&](testnet::PeerConn& conn, int) {
            conn.readBytes(greetNoAuth.size());
            if (answered > 0) conn.send(bytes({5, 0}));
            // Keeps the connection open well past the 300ms deadline; a close would give the
            // client a different error from the timeout.
            conn.waitClosed(5s);
        });
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        std::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), proxyPort}, ec);
        ASSERT_FALSE(ec) << ec.message();
        std::optional<std::string> result;
        // The deadline and the measured time both count from here, so a handshake that timed out
        // properly cannot appear to take less than 300ms.
        const auto start = std::chrono::steady_clock::now();
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                result = co_await client::socks5Connect(socket, "ostrel.test", 81, user, password, false,
                                                        start + 300ms);
            },
            asio::detached);
        // Returns early when the coroutine ends; the 3s limit turns a missed deadline into a
        // failed assertion instead of a hang.
        io.run_for(3s);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(result.has_value()) << "still waiting after " << answered << " answers";
        EXPECT_EQ(*result, "socks5: read: i/o timeout") << answered;
        EXPECT_GE(took, 300ms) << answered;
        // Releases the proxy from `waitClosed`, so that the next pass can take the same port
        // without waiting out the 5s.
        socket.close();
    }
}

}  // namespace
