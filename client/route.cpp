/*
 * Turns the proxy decision for one destination into a route, building the pool key from whatever
 * ties a connection to its use.
 */
#include "client/route.hpp"

#include "http/header_lines.hpp"

namespace client {

RouteChoice chooseRoute(const ProxyConfig& config, std::string_view host, std::string_view port,
                        const http::HeaderSet& headers) {
    RouteChoice choice;
    const ProxyChoice proxy = chooseProxy(config, host, port);
    if (proxy.kind == ProxyChoice::Kind::Fail) {
        choice.error = proxy.error;
        return choice;
    }
    Route& route = choice.route;
    route.proxy = proxy.proxy;
    const std::string destination = std::string(host) + ":" + std::string(port);
    if (!route.proxy) {
        route.key = "http://" + destination;
    } else if (route.viaHttpProxy()) {
        // The destination stays out of the key, since each request names its own in the absolute
        // URL.
        route.key = std::string(route.proxy->scheme == ProxySetting::Scheme::Https ? "https" : "http") +
                    "-proxy://" + route.proxy->host + ":" + route.proxy->port;
    } else {
        route.key = "socks5://" + route.proxy->host + ":" + route.proxy->port + "|" + destination;
    }
    // Both headers must ask for it; with either token absent the key stays the plain one.
    if (http::headerValueContainsToken(headers.first("Connection"), "upgrade") &&
        http::headerValueContainsToken(headers.first("Upgrade"), "websocket")) {
        route.key += "|websocket";
    }
    return choice;
}

}  // namespace client
