// Dialing over the loopback of a private network namespace, with this process's own hosts file and
// name server settings.
#include "client/dial.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "loop_harness.hpp"
#include "name_service.hpp"
#include "net.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = runtime::Loop::Clock;
using runtime::Task;

// A listening socket on one address; an IPv6 one takes IPv6 only unless it is "::" with dualStack.
class Listener {
  public:
    explicit Listener(const std::string& address, int port = 0, int backlog = 16, bool dualStack = false) {
        sockaddr_storage addr{};
        socklen_t len = 0;
        auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
        const bool ipv6 = ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1;
        if (ipv6) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof v6;
        } else if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof v4;
        } else {
            throw std::runtime_error("no address: " + address);
        }
        fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        const int on = 1, v6only = dualStack ? 0 : 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (ipv6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd_, backlog) != 0) {
            throw std::runtime_error("bind or listen on " + address);
        }
        sockaddr_storage bound{};
        socklen_t boundLen = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &boundLen);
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

std::string numericHost(const sockaddr* addr, socklen_t len) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::getnameinfo(addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return text;
}

std::string remoteAddress(const client::DialResult& r) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(r.socket.fd(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
    return numericHost(reinterpret_cast<const sockaddr*>(&peer), len);
}

// Connections of this namespace that are still in their handshake towards `port`: the kernel's own
// table, which shows an attempt that nothing waits for any more as well as one that is waited for.
int handshakesTowards(int port) {
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
            if (remotePort == port && state == "02") ++count;  // SYN_SENT
        }
    }
    return count;
}

class DialTest : public ::testing::Test {
  protected:
    void SetUp() override { clienttest::enterResolverSandbox(); }

    // Runs one dial on a loop of its own, which stays until the test ends since the socket is
    // registered with it.
    client::DialResult dial(std::string host, std::string port, std::chrono::milliseconds limit = 5s) {
        loops_.push_back(runtime_test::makeLoop());
        std::optional<client::DialResult> result;
        const bool finished = runtime_test::runUntilDone(
            *loops_.back(),
            [](std::string h, std::string p, Clock::time_point deadline,
               std::optional<client::DialResult>& out) -> Task<void> {
                out.emplace(co_await client::dialTcp(std::move(h), std::move(p), deadline));
            }(std::move(host), std::move(port), Clock::now() + limit, result));
        if (!finished || !result) throw std::runtime_error("the dial never finished");
        return std::move(*result);
    }

    std::vector<std::unique_ptr<runtime::Loop>> loops_;
};

TEST_F(DialTest, RefusedConnectionNamesTheAddress) {
    struct Case {
        std::string host;
        std::string error;
    };
    const Case cases[] = {
        {"127.0.0.1", "dial tcp 127.0.0.1:81: connect: connection refused"},
        {"::1", "dial tcp [::1]:81: connect: connection refused"},
        // A zone other than a link-local address's is a number, and its text keeps it.
        {"::1%7", "dial tcp [::1%7]:81: connect: connection refused"},
        // Both families of the local system refuse; the first one's failure is reported.
        {"", "dial tcp :81: connect: connection refused"},
        {"pair.test", "dial tcp " + addressesOf("pair.test").at(0) + ":81: connect: connection refused"},
    };
    for (const Case& c : cases) {
        const auto r = dial(c.host, "81");
        EXPECT_EQ(r.error, c.error) << "host " << c.host;
        EXPECT_FALSE(r.socket.isOpen());
    }
}

TEST_F(DialTest, ConnectedSocketHasKeepAliveAndNoDelay) {
    Listener listener("127.0.0.1");
    auto r = dial("127.0.0.1", listener.portText());
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.socket.isOpen());
    ASSERT_EQ(r.peerLength, sizeof(sockaddr_in));
    const auto& peer = reinterpret_cast<const sockaddr_in&>(r.peer);
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(ntohs(peer.sin_port), listener.port());
    EXPECT_EQ(numericHost(reinterpret_cast<const sockaddr*>(&r.peer), r.peerLength), "127.0.0.1");
    const int fd = r.socket.fd();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST_F(DialTest, EmptyPortMeansEighty) {
    Listener listener("127.0.0.1", 80);
    const auto r = dial("127.0.0.1", "");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(r.peer).sin_port), 80);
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
        EXPECT_TRUE(r.socket.isOpen());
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
        EXPECT_EQ(numericHost(reinterpret_cast<const sockaddr*>(&r.peer), r.peerLength), address);
        EXPECT_LT(Clock::now() - started, 250ms) << "the second family waited out the head start";
    }
}

// The first family's attempt hangs: the second family starts 300 ms later, in parallel, and wins; the
// attempt that lost is ended with the win, not left to run out its own time.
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
    EXPECT_EQ(handshakesTowards(answering.port()), 0) << "the losing attempt is still connecting";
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
    EXPECT_FALSE(r.socket.isOpen());
    EXPECT_GE(took, 490ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(handshakesTowards(hanging.listener.port()), 0);
}

TEST_F(DialTest, DeadlineAlreadyPassedIsATimeout) {
    // Nothing is tried, not even a lookup of a name that would fail for another reason.
    const std::pair<std::string, std::string> rows[] = {
        {"127.0.0.1", "dial tcp 127.0.0.1:81: i/o timeout"},
        {"", "dial tcp :81: i/o timeout"},
        {"localhost", "dial tcp: lookup localhost: i/o timeout"},
        {"no-such-host.invalid", "dial tcp: lookup no-such-host.invalid: i/o timeout"},
    };
    for (const auto& [host, error] : rows) EXPECT_EQ(dial(host, "81", -1ms).error, error) << "host " << host;
}

TEST_F(DialTest, UnknownNameIsNoSuchHost) {
    // Without a name server (nothing answers on 127.0.0.1:53 and no interface leads anywhere else) the
    // resolver reports a temporary failure, which here can never pass, so it reads the same.
    EXPECT_EQ(dial("no-such-host.invalid", "80").error,
              "dial tcp: lookup no-such-host.invalid: no such host");
    clienttest::StubNameServer nameServer(clienttest::StubMode::NoSuchName);
    EXPECT_EQ(dial("ostrel.invalid", "80").error, "dial tcp: lookup ostrel.invalid: no such host");
    EXPECT_EQ(dial("bad host!", "80").error, "dial tcp: lookup bad host!: no such host");
    // The resolver, and an address parser, would stop reading at the NUL and find what comes before.
    for (const std::string& host :
         {std::string("localhost\0.evil", 15), std::string("127.0.0.1\0.evil", 15)}) {
        EXPECT_EQ(dial(host, "80").error, "dial tcp: lookup " + host + ": no such host");
    }
}

TEST_F(DialTest, LookupThatNeverAnswersEndsAtTheDeadline) {
    clienttest::StubNameServer nameServer(clienttest::StubMode::Silent);
    const auto started = Clock::now();
    const auto r = dial("no-such-host.invalid", "80", 300ms);
    const auto took = Clock::now() - started;
    EXPECT_EQ(r.error, "dial tcp: lookup no-such-host.invalid: i/o timeout");
    EXPECT_GE(took, 290ms);
    // The resolver itself gives up only after 2 s.
    EXPECT_LT(took, 1500ms);
}

struct Timed {
    std::optional<client::DialResult> result;
    Clock::duration took{};
};

Task<void> timedDial(std::string host, std::string port, Clock::duration limit, Timed& out) {
    const auto started = Clock::now();
    out.result.emplace(co_await client::dialTcp(std::move(host), std::move(port), started + limit));
    out.took = Clock::now() - started;
}

// A lookup that waits on a silent name server holds up neither its loop nor the lookups after it.
TEST_F(DialTest, SilentLookupHoldsUpNoDialStartedAfterIt) {
    clienttest::StubNameServer nameServer(clienttest::StubMode::Silent);
    Listener listener("127.0.0.1");
    Timed silent, literal, hostsName;
    bool silentStillWaiting = false;
    auto loop = runtime_test::makeLoop();
    const bool finished = runtime_test::runUntilDone(
        *loop,
        [](runtime::Loop& l, std::string port, Timed& s, Timed& a, Timed& b, bool& waiting) -> Task<void> {
            runtime::spawn(l, timedDial("silent.invalid", "80", 1500ms, s));
            // Let the silent dial start and put its question before the others come.
            co_await runtime::sleepFor(l, 50ms);
            co_await timedDial("127.0.0.1", port, 5s, a);
            co_await timedDial("localhost", port, 5s, b);
            waiting = !s.result;
            while (!s.result) co_await runtime::sleepFor(l, 10ms);
        }(*loop, listener.portText(), silent, literal, hostsName, silentStillWaiting));
    ASSERT_TRUE(finished);
    EXPECT_TRUE(silentStillWaiting) << "the silent lookup ended before the others could show anything";
    EXPECT_EQ(literal.result->error, "");
    EXPECT_EQ(hostsName.result->error, "");
    EXPECT_LT(literal.took, 500ms);
    EXPECT_LT(hostsName.took, 500ms);
    EXPECT_EQ(silent.result->error, "dial tcp: lookup silent.invalid: i/o timeout");
}

}  // namespace
