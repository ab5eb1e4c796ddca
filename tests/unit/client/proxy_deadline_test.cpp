// Opening a connection through a proxy has one limit, the dial timeout, up to the point where the
// connection is usable: a proxy that accepts and then says nothing must not hold an exchange longer.
// The round trip runs in process against a silent scripted proxy, with the limit cut to 300 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "client/proxy_env.hpp"
#include "client/transport.hpp"
#include "loop_harness.hpp"
#include "net.hpp"
#include "no_body.hpp"
#include "scripted_peer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
    const char* name;
    const char* proxy;
    const char* error;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ProxyDeadline : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override { testnet::enterFreshNetworkNamespace(); }
};

TEST_P(ProxyDeadline, SilentProxyFailsTheExchangeWithinTheDialLimit) {
    std::atomic<bool> closed{false};
    testnet::ScriptedPeer silent("127.0.0.1", 1080,
                                 [&](testnet::PeerConn& conn, int) { closed = conn.waitClosed(10s); });
    const std::optional<client::ProxySetting> proxy = client::parseProxyValue(GetParam().proxy);
    ASSERT_TRUE(proxy.has_value());
    // Before the transport, which goes first: whatever its pool holds belongs to the loop.
    auto loop = runtime_test::makeLoop();
    client::ProxyConfig proxies;
    proxies.proxy = proxy;
    client::TransportSettings settings;
    settings.dialTimeout = 300ms;  // the TLS handshake keeps its own 10 s, which must not apply here
    client::Transport transport(settings, &proxies);

    client::OutgoingRequest request;
    request.method = "GET";
    request.url = http::parseUrl("http://ostrel.test:81/").url;
    request.host = "ostrel.test";
    request.body = std::make_shared<clienttest::NoBody>();
    std::optional<client::RoundTripResult> result;
    const auto start = Clock::now();
    // Well short of both the 10 s TLS limit and the peer's own patience.
    runtime_test::runUntilDone(
        *loop, [&]() -> runtime::Task<void> { result = co_await transport.roundTrip(request); }(), 5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_TRUE(result.has_value()) << "the exchange was still waiting after " << took.count() << " ms";
    EXPECT_EQ(result->error, GetParam().error);
    EXPECT_GE(took, 300ms);
    for (int i = 0; i < 200 && !closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed) << "the connection to the proxy was left open";
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyDeadline,
    ::testing::Values(Case{"Socks5", "socks5://127.0.0.1:1080", "socks5: read: i/o timeout"},
                      Case{"Https", "https://127.0.0.1:1080", "proxyconnect tcp: tls: handshake timeout"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
