#include "client/transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include "client/dial.hpp"
#include "client/exchange.hpp"
#include "client/idle_watch.hpp"
#include "client/loop_hop.hpp"
#include "client/proxy_env.hpp"
#include "client/socks5.hpp"
#include "client/tls_connect.hpp"
#include "errors/op_error.hpp"
#include "http/upstream_request.hpp"

namespace client {

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

struct Opened {
    ConnPtr conn;
    std::string error;
};

// A failure to reach the proxy, whose own description says where it went wrong.
std::string proxyConnectFailure(std::string inner) {
    return errors::describe({"proxyconnect", "tcp", {}, {}, {}, std::move(inner)});
}

// Opens a connection for the route: to the upstream directly, or to the proxy (with TLS to an https
// proxy, or a SOCKS5 tunnel on to the upstream). Runs on the loop of the exchange that asked. The
// descriptions name the proxy's address only, never its credentials.
asio::awaitable<Opened> openConnection(const Route& route, std::string host, std::string port,
                                       const TransportSettings& settings) {
    // One limit over everything until the connection is usable: the dial, then any proxy handshake.
    const auto deadline = std::chrono::steady_clock::now() + settings.dialTimeout;
    if (!route.proxy) {
        DialResult dialed = co_await dialTcp(host, port, deadline);
        if (!dialed.error.empty()) co_return Opened{nullptr, dialed.error};
        co_return Opened{std::make_shared<UpstreamConn>(std::move(dialed.socket), route.key, &dialed.peer),
                         {}};
    }
    const ProxySetting& proxy = *route.proxy;
    DialResult dialed = co_await dialTcp(proxy.host, proxy.port, deadline);
    if (!dialed.error.empty()) co_return Opened{nullptr, proxyConnectFailure(dialed.error)};
    switch (proxy.scheme) {
        case ProxySetting::Scheme::Http:
            break;
        case ProxySetting::Scheme::Https: {
            // Its own limit, within what the dial left of the opening's one.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto limit =
                std::clamp(left, std::chrono::milliseconds::zero(), settings.tlsHandshakeTimeout);
            TlsResult tls = co_await tlsHandshake(std::move(dialed.socket), proxy.host, limit);
            if (!tls.error.empty()) co_return Opened{nullptr, proxyConnectFailure(tls.error)};
            co_return Opened{std::make_shared<UpstreamConn>(std::move(tls.stream), route.key, &dialed.peer),
                             {}};
        }
        case ProxySetting::Scheme::Socks5: {
            const std::optional<unsigned short> portNumber = parsePort(port);
            if (!portNumber) co_return Opened{nullptr, invalidPortError(port)};
            const std::string failure = co_await socks5Connect(dialed.socket, host, *portNumber, proxy.user,
                                                               proxy.password, proxy.hasUser, deadline);
            if (!failure.empty()) co_return Opened{nullptr, failure};
            break;
        }
    }
    co_return Opened{std::make_shared<UpstreamConn>(std::move(dialed.socket), route.key, &dialed.peer), {}};
}

asio::awaitable<void> openForWaiter(Transport& transport, Route route, std::string host, std::string port,
                                    std::shared_ptr<DialWaiter> waiter) {
    Opened opened = co_await openConnection(route, host, port, transport.settings());
    if (waiter->claim()) {
        waiter->channel.try_send(std::error_code{}, opened.conn, opened.error);
    } else if (opened.conn) {
        transport.giveBack(opened.conn);
    }
}

}  // namespace

void Transport::giveBack(const ConnPtr& conn) {
    if (!conn->in.empty()) {
        // Bytes beyond the answer: nobody asked for them, and the next answer could not be trusted.
        asio::post(conn->executor(), [conn] { conn->close(); });
        return;
    }
    if (std::shared_ptr<DialWaiter> waiter = pool_.claimWaiter(conn->key)) {
        // A round trip is still opening a connection of this pool: it takes this one at once.
        waiter->channel.try_send(std::error_code{}, conn, std::string{});
        return;
    }
    Pool::PutResult put = pool_.put(conn);
    for (const ConnPtr& extra : put.toClose) {
        asio::post(extra->executor(), [extra] { extra->close(); });
    }
    if (put.pooled) {
        // The generation comes from inside the pool's lock: once there, another thread may already
        // have taken the connection, and reading it from the connection now would race with that.
        watchIdle(pool_, conn, put.generation, settings_.pool.idleTimeout);
    }
}

asio::awaitable<RoundTripResult> Transport::roundTrip(OutgoingRequest& request) {
    RoundTripResult result;
    const std::string hostname = http::hostnameOf(request.url);
    std::string port = http::portOf(request.url);
    if (port.empty()) port = "80";

    const RouteChoice choice =
        chooseRoute(proxies_ ? *proxies_ : proxyConfigOnce(), hostname, port, request.headers);
    if (!choice.error.empty()) {
        result.error = choice.error;
        co_return result;
    }
    const Route& route = choice.route;

    ExchangePlan plan;
    plan.method = request.method;
    plan.body = request.body;

    // The framing depends on whether there is a body at all, which for some methods is only known by
    // looking: a client may announce a body and send none.
    bool hasBody = !request.body->declaredEmpty();
    if (hasBody && http::methodUsuallyLacksBody(request.method)) {
        const bool ready = co_await request.body->waitForData(settings_.bodyProbe);
        if (ready) {
            plan.bodyPrefix.resize(4096);
            auto [ec, n] = co_await request.body->read(plan.bodyPrefix.data(), plan.bodyPrefix.size());
            if (ec) {
                result.error = "http: error reading request body: " + ec.message();
                co_return result;
            }
            plan.bodyPrefix.resize(n);
            if (n == 0) hasBody = false;
        }
    }
    const std::string pathAndQuery = request.url.requestURI();
    const RequestPlan sending = planRequest(
        {request.method, pathAndQuery, request.host, request.url.host, port, &request.headers, hasBody},
        route);
    if (!sending.error.empty()) {
        result.error = sending.error;
        co_return result;
    }
    plan.bodyMode = sending.bodyMode;
    plan.expectContinue = sending.expectContinue;
    plan.addedGzip = sending.addedGzip;
    const std::string headBytes = http::writeRequestHead(sending.head);

    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    for (;;) {
        std::vector<ConnPtr> expired;
        ConnPtr conn = pool_.take(route.key, expired);
        std::shared_ptr<DialWaiter> waiter;
        if (!conn) {
            // Looked at again together with registering as a waiter, in one step under the pool's
            // lock: a connection given back between a plain look and the registration would go idle
            // while this round trip opened another. (The first look spares the common case, an idle
            // connection at hand, the making of a waiter.)
            waiter = std::make_shared<DialWaiter>(loop);
            conn = pool_.takeOrWait(route.key, waiter, expired);
        }
        for (const ConnPtr& old : expired) {
            asio::post(old->executor(), [old] { old->close(); });
        }
        if (!conn) {
            // The new connection is opened on this loop, apart from this round trip, which takes
            // whatever comes first: it, or a connection of the same pool given back meanwhile (the
            // new one then goes idle).
            asio::co_spawn(loop, openForWaiter(*this, route, hostname, port, waiter), asio::detached);
            auto [ec, delivered, error] = co_await waiter->channel.async_receive(nothrow);
            pool_.removeWaiter(route.key, waiter);
            if (!delivered) {
                result.error = ec ? ec.message() : error;
                co_return result;
            }
            conn = std::move(delivered);
        }
        conn = moveToLoop(conn, loop);
        if (!conn) continue;
        if (!conn->tls) {
            // Ends the idle watch of a connection taken on its own loop at once, instead of at the
            // answer's first bytes (one carried over from another loop had it ended there).
            std::error_code ignored;
            conn->socket().cancel(ignored);
        }
        plan.head = headBytes;
        ExchangeOutcome outcome = co_await onLoop(conn->executor(), runExchange(*this, conn, plan));
        if (tryOnAnother(outcome.failure, request.method, request.headers, hasBody)) continue;
        if (outcome.error.empty()) {
            result.response = std::move(outcome.response);
            co_return result;
        }
        result.error = outcome.error;
        co_return result;
    }
}

}  // namespace client
