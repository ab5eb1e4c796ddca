// The choices a round trip makes before and around an exchange, apart from any connection: the route
// and its pool, the head and body framing sent, and when a failed exchange is tried again.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/repeat_rule.hpp"
#include "client/request_plan.hpp"
#include "client/route.hpp"

namespace {

using Field = std::pair<const char*, const char*>;

http::HeaderSet headerSet(const std::vector<Field>& fields) {
    http::HeaderSet set;
    for (const auto& [name, value] : fields) set.add(name, value);
    return set;
}

client::ProxyConfig proxiedBy(const char* value, const char* noProxy = "") {
    return client::ProxyConfig::fromEnvironment({value, noProxy, ""});
}

TEST(ChooseRoute, PoolKeyPerWayOfReachingTheUpstream) {
    const client::ProxyConfig direct = proxiedBy("");
    const client::ProxyConfig http = proxiedBy("p.test:3128", "exempt.test");
    const client::ProxyConfig https = proxiedBy("https://u:pw@p.test");
    const client::ProxyConfig socks = proxiedBy("socks5://[::1]:1080");
    const http::HeaderSet plain;
    const http::HeaderSet upgrade =
        headerSet({{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}});
    const http::HeaderSet upgradeOther = headerSet({{"Connection", "upgrade"}, {"Upgrade", "h2c"}});
    const http::HeaderSet websocketNoUpgrade = headerSet({{"Upgrade", "websocket"}});

    struct {
        const char* why;
        const client::ProxyConfig& config;
        const char* host;
        const http::HeaderSet& headers;
        const char* key;
        bool viaHttpProxy;
    } rows[] = {
        {"direct", direct, "ostrel.test", plain, "http://ostrel.test:81", false},
        {"exempt from the proxy", http, "exempt.test", plain, "http://exempt.test:81", false},
        {"loopback never proxied", http, "::1", plain, "http://::1:81", false},
        {"http proxy, shared by upstreams", http, "ostrel.test", plain, "http-proxy://p.test:3128", true},
        {"https proxy, default port", https, "ostrel.test", plain, "https-proxy://p.test:443", true},
        {"socks5 tunnel, per upstream", socks, "ostrel.test", plain, "socks5://::1:1080|ostrel.test:81",
         false},
        {"websocket apart", direct, "ostrel.test", upgrade, "http://ostrel.test:81|websocket", false},
        {"websocket through a proxy", http, "ostrel.test", upgrade, "http-proxy://p.test:3128|websocket",
         true},
        {"another upgrade shares", direct, "ostrel.test", upgradeOther, "http://ostrel.test:81", false},
        {"Upgrade without Connection", direct, "ostrel.test", websocketNoUpgrade, "http://ostrel.test:81",
         false},
    };
    for (const auto& row : rows) {
        const client::RouteChoice choice = client::chooseRoute(row.config, row.host, "81", row.headers);
        EXPECT_EQ(choice.error, "") << row.why;
        EXPECT_EQ(choice.route.key, row.key) << row.why;
        EXPECT_EQ(choice.route.viaHttpProxy(), row.viaHttpProxy) << row.why;
    }
    // Remembered under the process's configuration, the choice is the same whatever was asked before
    // it: each row follows one that differs in the host or the upgrade, and is then asked again.
    const client::ProxyConfig& process = client::proxyConfigOnce();
    for (const auto& row : rows) {
        const client::RouteChoice fresh = client::chooseRoute(process, row.host, "81", row.headers);
        for (int again = 0; again < 2; ++again) {
            const auto remembered = client::rememberedRoute(row.host, "81", row.headers);
            EXPECT_EQ(remembered->route.key, fresh.route.key) << row.why;
            EXPECT_EQ(remembered->route.proxy, fresh.route.proxy) << row.why;
        }
    }
    EXPECT_EQ(client::rememberedRoute("ostrel.test", "82", plain)->route.key,
              client::chooseRoute(process, "ostrel.test", "82", plain).route.key);
    EXPECT_NE(client::rememberedRoute("ostrel.test", "82", upgrade)->route.key,
              client::rememberedRoute("ostrel.test", "82", plain)->route.key);
}

TEST(ChooseRoute, RefusedUnderCgi) {
    const client::ProxyConfig cgi = client::ProxyConfig::fromEnvironment({"p.test", "", "GET"});
    const client::RouteChoice choice = client::chooseRoute(cgi, "ostrel.test", "80", http::HeaderSet{});
    EXPECT_EQ(choice.error, "proxy from environment refused: REQUEST_METHOD is set (CGI environment)");
}

using Framing = http::OutgoingHead::Framing;
using client::BodyMode;

struct PlanRow {
    const char* why;
    const char* method;
    std::vector<Field> fields;
    bool hasBody;
    Framing framing;
    BodyMode mode;
    bool expectContinue;
    bool addedGzip;
};

TEST(PlanRequest, BodyFramingExpectAndGzip) {
    const PlanRow rows[] = {
        {"bodiless GET", "GET", {}, false, Framing::None, BodyMode::None, false, true},
        {"bodiless POST states a zero length",
         "POST",
         {},
         false,
         Framing::ContentLengthZero,
         BodyMode::None,
         false,
         true},
        {"body chunked", "POST", {}, true, Framing::Chunked, BodyMode::Chunked, false, true},
        {"CONNECT body raw", "CONNECT", {}, true, Framing::Raw, BodyMode::Raw, false, true},
        {"bodiless CONNECT", "CONNECT", {}, false, Framing::None, BodyMode::None, false, true},
        {"expect with a body",
         "PUT",
         {{"Expect", "100-Continue"}},
         true,
         Framing::Chunked,
         BodyMode::Chunked,
         true,
         true},
        {"expect without a body",
         "PUT",
         {{"Expect", "100-continue"}},
         false,
         Framing::ContentLengthZero,
         BodyMode::None,
         false,
         true},
        {"client's own encodings",
         "GET",
         {{"Accept-Encoding", "br"}},
         false,
         Framing::None,
         BodyMode::None,
         false,
         false},
        {"HEAD never gzip", "HEAD", {}, false, Framing::None, BodyMode::None, false, false},
        {"a range never gzip",
         "GET",
         {{"Range", "bytes=0-1"}},
         false,
         Framing::None,
         BodyMode::None,
         false,
         false},
    };
    for (const PlanRow& row : rows) {
        const http::HeaderSet headers = headerSet(row.fields);
        const client::RequestPlan plan =
            client::planRequest({row.method, "/a?b", "", "ostrel.test", "80", &headers, row.hasBody}, {});
        EXPECT_EQ(plan.error, "") << row.why;
        EXPECT_EQ(plan.head.framing, row.framing) << row.why;
        EXPECT_EQ(plan.bodyMode, row.mode) << row.why;
        EXPECT_EQ(plan.expectContinue, row.expectContinue) << row.why;
        EXPECT_EQ(plan.addedGzip, row.addedGzip) << row.why;
        EXPECT_EQ(plan.head.addAcceptEncodingGzip, row.addedGzip) << row.why;
        EXPECT_EQ(plan.head.headers, &headers) << row.why;
    }
}

TEST(PlanRequest, TargetHostAndCredentialsByRoute) {
    const client::ProxyConfig withUser = proxiedBy("http://u%20x:p%40w@p.test:3128");
    const client::ProxyConfig noUser = proxiedBy("https://p.test");
    const client::ProxyConfig socks = proxiedBy("socks5://u:p@p.test");
    const client::Route direct;
    const client::Route viaUser{&*withUser.proxy, "k"};
    const client::Route viaNoUser{&*noUser.proxy, "k"};
    const client::Route viaSocks{&*socks.proxy, "k"};
    const http::HeaderSet headers;

    struct {
        const char* why;
        const client::Route& route;
        const char* host;
        const char* port;
        const char* target;
        const char* wireHost;
        const char* authorization;
    } rows[] = {
        {"direct: path only", direct, "", "81", "/a?b", "ostrel.test:81", ""},
        {"direct: the request's Host", direct, "front.test", "81", "/a?b", "front.test", ""},
        {"direct: a bad Host goes empty", direct, "bad host", "81", "/a?b", "", ""},
        {"http proxy: absolute URL, credentials", viaUser, "", "81", "http://ostrel.test:81/a?b",
         "ostrel.test:81", "Basic dSB4OnBAdw=="},
        {"https proxy: default port left out", viaNoUser, "front.test", "80", "http://front.test/a?b",
         "front.test", ""},
        {"socks5: as directly, its credentials its own", viaSocks, "", "81", "/a?b", "ostrel.test:81", ""},
    };
    for (const auto& row : rows) {
        const std::string urlHost = std::string("ostrel.test:") + row.port;
        const client::RequestPlan plan =
            client::planRequest({"GET", "/a?b", row.host, urlHost, row.port, &headers, false}, row.route);
        EXPECT_EQ(plan.error, "") << row.why;
        EXPECT_EQ(plan.head.method, "GET") << row.why;
        EXPECT_EQ(plan.head.requestTarget, row.target) << row.why;
        EXPECT_EQ(plan.head.host, row.wireHost) << row.why;
        EXPECT_EQ(plan.head.proxyAuthorization, row.authorization) << row.why;
    }

    // A proxy cannot be asked for a host no Host field may name.
    const client::RequestPlan refused =
        client::planRequest({"GET", "/", "a\r\nb", "ostrel.test", "80", &headers, false}, viaUser);
    EXPECT_EQ(refused.error, "http: invalid Host header");
}

TEST(TryOnAnother, OnlyWhatTheUpstreamCannotHaveSeenOrMaySeeTwice) {
    const http::HeaderSet none;
    const http::HeaderSet keyed = headerSet({{"Idempotency-Key", "1"}});
    const http::HeaderSet xKeyed = headerSet({{"X-Idempotency-Key", "1"}});
    using F = client::ExchangeFailure;
    const F unused{false, false, true};
    const F staleWritten{true, false, false};
    const F staleUnwritten{true, true, false};
    const F freshUnwritten{false, true, false};

    struct {
        const char* why;
        F failure;
        const char* method;
        const http::HeaderSet& headers;
        bool hasBody;
        bool again;
    } rows[] = {
        {"unused, even with a body", unused, "POST", none, true, true},
        {"stale GET", staleWritten, "GET", none, false, true},
        {"stale HEAD", staleWritten, "HEAD", none, false, true},
        {"stale OPTIONS", staleWritten, "OPTIONS", none, false, true},
        {"stale TRACE", staleWritten, "TRACE", none, false, true},
        {"stale POST, written", staleWritten, "POST", none, false, false},
        {"stale POST, idempotency key", staleWritten, "POST", keyed, false, true},
        {"stale POST, X- idempotency key", staleWritten, "POST", xKeyed, false, true},
        {"stale POST, not written", staleUnwritten, "POST", none, false, true},
        {"stale GET with a body", staleWritten, "GET", none, true, false},
        {"stale, not written, with a body", staleUnwritten, "PUT", none, true, false},
        {"fresh connection", freshUnwritten, "GET", none, false, false},
        {"no failure", F{}, "GET", none, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(client::tryOnAnother(row.failure, row.method, row.headers, row.hasBody), row.again)
            << row.why;
    }
}

}  // namespace
