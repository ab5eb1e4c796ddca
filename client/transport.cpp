#include "client/transport.hpp"

#include <algorithm>
#include <optional>

#include "client/dial.hpp"
#include "client/exchange.hpp"
#include "client/proxy_env.hpp"
#include "client/socks5_tunnel.hpp"
#include "client/tls_channel.hpp"
#include "errors/op_error.hpp"
#include "http/upstream_request.hpp"
#include "runtime/loop.hpp"
#include "runtime/spare_buffers.hpp"
#include "runtime/spawn.hpp"

namespace client {

namespace {

struct Opened {
    ConnPtr conn;
    std::string error;
};

// A failure to reach the proxy, whose own description says where it went wrong.
std::string proxyConnectFailure(std::string inner) {
    return errors::describe({"proxyconnect", "tcp", {}, {}, {}, std::move(inner)});
}

SocketAddress peerOf(const DialResult& dialed) {
    return SocketAddress{dialed.peer, dialed.peerLength};
}

// Opens a connection for the route: to the upstream directly, or to the proxy (with TLS to an https
// proxy, or a SOCKS5 tunnel on to the upstream). Runs on the loop of the exchange that asked. The
// descriptions name the proxy's address only, never its credentials.
runtime::Task<Opened> openConnection(const Route& route, std::string host, std::string port,
                                     const TransportSettings& settings) {
    // One limit over everything until the connection is usable: the dial, then any proxy handshake.
    const auto deadline = std::chrono::steady_clock::now() + settings.dialTimeout;
    if (!route.proxy) {
        DialResult dialed = co_await dialTcp(host, port, deadline);
        if (!dialed.error.empty()) co_return Opened{nullptr, std::move(dialed.error)};
        co_return Opened{std::make_unique<UpstreamConn>(std::move(dialed.socket), route.key, peerOf(dialed)),
                         {}};
    }
    const ProxySetting& proxy = *route.proxy;
    DialResult dialed = co_await dialTcp(proxy.host, proxy.port, deadline);
    if (!dialed.error.empty()) co_return Opened{nullptr, proxyConnectFailure(std::move(dialed.error))};
    switch (proxy.scheme) {
        case ProxySetting::Scheme::Http:
            break;
        case ProxySetting::Scheme::Https: {
            // Its own limit, within what the dial left of the opening's one.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto limit =
                std::clamp(left, std::chrono::milliseconds::zero(), settings.tlsHandshakeTimeout);
            TlsHandshakeResult tls =
                co_await TlsChannel::handshake(std::move(dialed.socket), proxy.host, limit);
            if (!tls.error.empty()) co_return Opened{nullptr, proxyConnectFailure(std::move(tls.error))};
            co_return Opened{
                std::make_unique<UpstreamConn>(std::move(tls.channel), route.key, peerOf(dialed)), {}};
        }
        case ProxySetting::Scheme::Socks5: {
            const std::optional<unsigned short> portNumber = parsePort(port);
            if (!portNumber) co_return Opened{nullptr, invalidPortError(port)};
            std::string failure = co_await openSocks5Tunnel(dialed.socket, host, *portNumber, proxy.user,
                                                            proxy.password, proxy.hasUser, deadline);
            if (!failure.empty()) co_return Opened{nullptr, std::move(failure)};
            break;
        }
    }
    co_return Opened{std::make_unique<UpstreamConn>(std::move(dialed.socket), route.key, peerOf(dialed)), {}};
}

runtime::Task<void> openForWaiter(Transport& transport, Route route, std::string host, std::string port,
                                  std::shared_ptr<DialWaiter> waiter) {
    // This task starts ahead of the tasks woken by the loop's last wait, and among those there are
    // often answers whose end frees a connection of this pool within this very turn. Only once they
    // have had their turn is the dial begun: a connection they give back serves the round trip, where
    // a dial already under way would be left with a surplus connection, which a full pool closes.
    co_await waiter->loop.yield();
    // A connection given back between the round trip's registration and now has served it already:
    // nothing to open.
    if (waiter->settled.load(std::memory_order_acquire)) co_return;
    Opened opened = co_await openConnection(route, host, port, transport.settings());
    if (waiter->claim()) {
        DialWaiter::deliver(waiter, std::move(opened.conn), std::move(opened.error));
    } else if (opened.conn) {
        transport.giveBack(std::move(opened.conn));
    }
}

// A connection that may belong to another loop, closed from this one.
void closeHere(ConnPtr conn, runtime::Loop& here) {
    conn->socket().takeOver(here);
    conn->close();
}

}  // namespace

void Transport::giveBack(ConnPtr conn) {
    // Bytes beyond the answer: nobody asked for them, and the next answer could not be trusted.
    if (!conn->in.empty()) return;
    if (std::shared_ptr<DialWaiter> waiter = pool_.claimWaiter(conn->key)) {
        // A round trip is still opening a connection of this pool: it takes this one at once.
        DialWaiter::deliver(waiter, std::move(conn), {});
        return;
    }
    runtime::Loop& here = conn->loop();
    Pool::PutResult put = pool_.put(std::move(conn));
    if (put.evicted) closeHere(std::move(put.evicted), here);
}

runtime::Task<RoundTripResult> Transport::roundTrip(OutgoingRequest& request) {
    RoundTripResult result;
    const std::string hostname = http::hostnameOf(request.url);
    std::string port = http::portOf(request.url);
    if (port.empty()) port = "80";

    const std::shared_ptr<const RouteChoice> choice =
        proxies_
            ? std::make_shared<const RouteChoice>(chooseRoute(*proxies_, hostname, port, request.headers))
            : rememberedRoute(hostname, port, request.headers);
    if (!choice->error.empty()) {
        result.error = choice->error;
        co_return result;
    }
    const Route& route = choice->route;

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
    buffers::SpareString headBytes;
    http::writeRequestHead(sending.head, *headBytes);

    runtime::Loop& loop = *runtime::Loop::current();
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
        for (ConnPtr& old : expired) closeHere(std::move(old), loop);
        if (!conn) {
            // The new connection is opened on this loop, apart from this round trip, which takes
            // whatever comes first: it, or a connection of the same pool given back meanwhile (the
            // new one then goes idle).
            runtime::spawn(loop, openForWaiter(*this, route, hostname, port, waiter));
            co_await waiter->arrival();
            pool_.removeWaiter(route.key, waiter);
            if (!waiter->conn) {
                result.error = std::move(waiter->error);
                co_return result;
            }
            conn = std::move(waiter->conn);
        }
        // From the pool's watch, or from another loop, onto this one: the exchange never leaves it.
        if (conn->socket().takeOver(loop)) {
            conn->close();
            continue;
        }
        plan.head = *headBytes;
        ExchangeOutcome outcome = co_await runExchange(*this, std::move(conn), plan);
        if (tryOnAnother(outcome.failure, request.method, request.headers, hasBody)) continue;
        if (outcome.error.empty()) {
            result.response = std::move(outcome.response);
            co_return result;
        }
        result.error = std::move(outcome.error);
        co_return result;
    }
}

}  // namespace client
