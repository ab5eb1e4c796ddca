// Dialing over the loopback of a private network namespace, with this process's own hosts file and
// name server settings.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/dial.hpp"
#include "name_service.hpp"
#include "net.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "localhost" with both loopback addresses, as most systems have it; two addresses of one family.
constexpr std::string_view testHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "127.0.0.2 pair.test\n"
    "127.0.0.3 pair.test\n";
// A name server in the private namespace: refused unless a test starts the stub, and a quick give-up
// when the stub stays silent.
constexpr std::string_view testResolvConf = "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n";

// A listening socket on one address; an IPv6 one takes IPv6 only unless it is "::" with dualStack.
class Listener {
  public:
    explicit Listener(const std::string& address, int port = 0, int backlog = 16, bool dualStack = false) {
        const asio::ip::address ip = asio::ip::make_address(address);
        fd_ = ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        const int on = 1, v6only = dualStack ? 0 : 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (ip.is_v6()) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        const asio::ip::tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
        if (::bind(fd_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
            ::listen(fd_, backlog) != 0) {
            throw std::runtime_error("bind or listen on " + address);
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
        port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A listener with a backlog of 0 that never accepts: one connection that completed its handshake fills
// the queue, and the kernel then drops every further SYN, so a connect hangs until its caller gives up.
struct Unanswering {
    explicit Unanswering(const std::string& address, int port = 0) : listener(address, port, 0) {
        queued = testnet::connectTcp(address, listener.port());
        if (queued < 0) throw std::runtime_error("fill the accept queue");
    }
    ~Unanswering() { ::close(queued); }
    Listener listener;
    int queued = -1;
};

// The addresses the system resolver gives for a name, in its order.
std::vector<std::string> addressesOf(const std::string& name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<std::string> out;
    if (::getaddrinfo(name.c_str(), "1", &hints, &list) != 0) return out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        ::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        out.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return out;
}

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(fd, level, name, &value, &len);
    return value;
}

class DialTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testnet::enterFreshNetworkNamespace();
        clienttest::useResolverFiles(testHosts, testResolvConf);
    }

    // Runs one dial on io_, with two threads running it so that the dial's concurrent parts really are.
    client::DialResult dial(std::string host, std::string port, std::chrono::milliseconds limit = 5s) {
        std::optional<client::DialResult> result;
        auto run = [&]() -> asio::awaitable<void> {
            result.emplace(co_await client::dialTcp(std::move(host), std::move(port), Clock::now() + limit));
            io_.stop();
        };
        asio::co_spawn(io_, run(), asio::detached);
        std::thread helper([this] { io_.run(); });
        io_.run();
        helper.join();
        io_.restart();
        if (!result) throw std::runtime_error("the dial never finished");
        return std::move(*result);
    }

    asio::io_context io_;
};

std::string remoteAddress(const client::DialResult& r) {
    std::error_code ec;
    return r.socket.remote_endpoint(ec).address().to_string();
}

TEST_F(DialTest, RefusedConnectionNamesTheAddress) {
    struct Case {
        std::string host;
        std::string error;
    };
    const Case cases[] = {
        {"127.0.0.1", "dial tcp 127.0.0.1:81: connect: connection refused"},
        {"::1", "dial tcp [::1]:81: connect: connection refused"},
        // Both families of the local system refuse; the first one's failure is reported.
        {"", "dial tcp :81: connect: connection refused"},
        {"pair.test", "dial tcp " + addressesOf("pair.test").at(0) + ":81: connect: connection refused"},
    };
    for (const Case& c : cases) {
        const auto r = dial(c.host, "81");
        EXPECT_EQ(r.error, c.error) << "host " << c.host;
        EXPECT_FALSE(r.socket.is_open());
    }
}

TEST_F(DialTest, ConnectedSocketHasKeepAliveAndNoDelay) {
    Listener listener("127.0.0.1");
    auto r = dial("127.0.0.1", listener.portText());
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.socket.is_open());
    std::error_code ec;
    EXPECT_EQ(r.socket.remote_endpoint(ec).port(), listener.port());
    const int fd = r.socket.native_handle();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST_F(DialTest, EmptyPortMeansEighty) {
    Listener listener("127.0.0.1", 80);
    const auto r = dial("127.0.0.1", "");
    ASSERT_EQ(r.error, "");
    std::error_code ec;
    EXPECT_EQ(r.socket.remote_endpoint(ec).port(), 80);
}

TEST_F(DialTest, InvalidPortIsRefusedBeforeAnyLookup) {
    // "no-such-host.invalid" would fail its lookup: the port is judged first.
    for (const std::string port : {"70000", "65536", "99999999999999999999", "8x", "-1"}) {
        const auto r = dial("no-such-host.invalid", port);
        EXPECT_EQ(r.error, "dial tcp: address " + port + ": invalid port");
    }
    Listener listener("127.0.0.1");
    EXPECT_EQ(dial("127.0.0.1", "000" + listener.portText()).error, "") << "leading zeros are digits too";
}

// The same rule serves the SOCKS5 request, which carries the port as a number.
TEST(ParsePort, DigitsOnlyUpTo65535) {
    const std::pair<const char*, std::optional<unsigned short>> rows[] = {
        {"", 80},
        {"0", 0},
        {"0080", 80},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x50", std::nullopt},
    };
    for (const auto& [text, number] : rows) EXPECT_EQ(client::parsePort(text), number) << '"' << text << '"';
}

TEST_F(DialTest, EmptyHostReachesTheLocalSystemOnEitherFamily) {
    struct Case {
        std::string address;
        bool dualStack;
    };
    for (const Case& c : {Case{"::", true}, Case{"0.0.0.0", false}, Case{"::1", false}}) {
        Listener listener(c.address, 0, 16, c.dualStack);
        const auto r = dial("", listener.portText());
        EXPECT_EQ(r.error, "") << "listening on " << c.address;
        EXPECT_TRUE(r.socket.is_open());
    }
}

// Whichever family comes first for "localhost", a listener on the other one alone is still reached:
// the first family's refusal starts the second at once.
TEST_F(DialTest, LocalhostReachesAListenerOnEitherLoopbackAlone) {
    ASSERT_EQ(addressesOf("localhost").size(), 2u);
    for (const std::string address : {"127.0.0.1", "::1"}) {
        Listener listener(address);
        const auto started = Clock::now();
        const auto r = dial("localhost", listener.portText());
        EXPECT_EQ(r.error, "") << "listening on " << address;
        EXPECT_EQ(remoteAddress(r), address);
        EXPECT_LT(Clock::now() - started, 250ms) << "the second family waited out the head start";
    }
}

// The first family's attempt hangs: the second family starts 300 ms later, in parallel, and wins.
TEST_F(DialTest, SecondFamilyJoinsAfterTheHeadStart) {
    const auto order = addressesOf("localhost");
    ASSERT_EQ(order.size(), 2u);
    Listener answering(order[1]);
    Unanswering hanging(order[0], answering.port());
    const auto started = Clock::now();
    const auto r = dial("localhost", answering.portText());
    const auto took = Clock::now() - started;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(remoteAddress(r), order[1]);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms) << "the second family waited for the first attempt's own limit";
}

// Addresses of one family are tried one after another.
TEST_F(DialTest, NextAddressOfTheSameFamilyAfterARefusal) {
    const auto order = addressesOf("pair.test");
    ASSERT_EQ(order.size(), 2u);
    Listener listener(order[1]);
    const auto r = dial("pair.test", listener.portText());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(remoteAddress(r), order[1]);
}

TEST_F(DialTest, ConnectThatNeverCompletesEndsAtTheDeadline) {
    Unanswering hanging("127.0.0.1");
    const auto started = Clock::now();
    const auto r = dial("127.0.0.1", hanging.listener.portText(), 500ms);
    const auto took = Clock::now() - started;
    EXPECT_EQ(r.error, "dial tcp 127.0.0.1:" + hanging.listener.portText() + ": i/o timeout");
    EXPECT_FALSE(r.socket.is_open());
    EXPECT_GE(took, 490ms);
    EXPECT_LT(took, 1500ms);
}

TEST_F(DialTest, UnknownNameIsNoSuchHost) {
    // Without a name server (nothing answers on 127.0.0.1:53 and no interface leads anywhere else) the
    // resolver reports a temporary failure, which here can never pass, so it reads the same.
    EXPECT_EQ(dial("no-such-host.invalid", "80").error,
              "dial tcp: lookup no-such-host.invalid: no such host");
    clienttest::StubNameServer nameServer(io_, clienttest::StubMode::NoSuchName);
    EXPECT_EQ(dial("ostrel.invalid", "80").error, "dial tcp: lookup ostrel.invalid: no such host");
    EXPECT_EQ(dial("bad host!", "80").error, "dial tcp: lookup bad host!: no such host");
}

TEST_F(DialTest, LookupThatNeverAnswersEndsAtTheDeadline) {
    clienttest::StubNameServer nameServer(io_, clienttest::StubMode::Silent);
    const auto started = Clock::now();
    const auto r = dial("no-such-host.invalid", "80", 300ms);
    const auto took = Clock::now() - started;
    EXPECT_EQ(r.error, "dial tcp: lookup no-such-host.invalid: i/o timeout");
    EXPECT_GE(took, 290ms);
    // The resolver itself gives up only after 2 s.
    EXPECT_LT(took, 1500ms);
}

}  // namespace
