// How a round trip reaches the upstream: directly or through which proxy, and the pool its
// connections belong to. Decided from the proxy configuration and the destination alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/proxy_env.hpp"
#include "http/header_set.hpp"

namespace client {

struct Route {
    const ProxySetting* proxy = nullptr;  // the configuration's own setting; null: directly
    // One pool per way of reaching the upstream: "http://HOST:PORT" directly,
    // "http-proxy://P:PP" or "https-proxy://P:PP" through an http(s) proxy (shared by every upstream
    // behind it), "socks5://P:PP|HOST:PORT" through a SOCKS5 tunnel to this upstream; "|websocket"
    // after any of them for an upgrade, which takes its connection over for good and so never shares
    // a pool with plain exchanges.
    std::string key;

    // The request goes to an http or https proxy, which wants the absolute URL as its target.
    bool viaHttpProxy() const {
        return proxy &&
               (proxy->scheme == ProxySetting::Scheme::Http || proxy->scheme == ProxySetting::Scheme::Https);
    }
};

struct RouteChoice {
    Route route;
    std::string error;  // why the exchange may not go out at all; the route is then meaningless
};

// The route to `host` (a name or an IP literal without brackets) on `port` (decimal text), as
// chooseProxy() decides it, for a request with `headers`, which say whether it asks for a WebSocket.
RouteChoice chooseRoute(const ProxyConfig& config, std::string_view host, std::string_view port,
                        const http::HeaderSet& headers);

// The same choice under the process's configuration (proxyConfigOnce()), remembered by the thread for
// the destination it was last asked for: the requests of one service all go to one upstream, and each
// would otherwise work out the same route and build the same key again. Shared, since a round trip
// keeps it while the thread asks for others.
std::shared_ptr<const RouteChoice> rememberedRoute(std::string_view host, std::string_view port,
                                                   const http::HeaderSet& headers);

}  // namespace client
