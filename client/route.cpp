/*
 * Turns a destination, and the proxy decision made for it, into a route plus the text key of its
 * connection pool. chooseRoute() works this out afresh; rememberedRoute() puts a one-entry cache
 * per thread in front of it, which therefore needs no lock. Both ask the same helper about a
 * WebSocket upgrade, so the cached flag and the key's suffix agree.
 */
#include "client/route.hpp"

#include "http/header_lines.hpp"

namespace client {

namespace {

bool asksForWebsocket(const http::HeaderSet& headers) {
    return http::headerValueContainsToken(headers.first("Connection"), "upgrade") &&
           http::headerValueContainsToken(headers.first("Upgrade"), "websocket");
}

}  // namespace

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
        route.key = std::string(route.proxy->scheme == ProxySetting::Scheme::Https ? "https" : "http") +
                    "-proxy://" + route.proxy->host + ":" + route.proxy->port;
    } else {
        route.key = "socks5://" + route.proxy->host + ":" + route.proxy->port + "|" + destination;
    }
    if (asksForWebsocket(headers)) route.key += "|websocket";
    return choice;
}

std::shared_ptr<const RouteChoice> rememberedRoute(std::string_view host, std::string_view port,
                                                   const http::HeaderSet& headers) {
    struct Last {
        std::string host;
        std::string port;
        bool websocket = false;
        std::shared_ptr<const RouteChoice> choice;
    };
    thread_local Last last;
    const bool websocket = asksForWebsocket(headers);
    // Any difference replaces the single entry, so a thread alternating between two destinations
    // recomputes each time. A refusal (`error` set) is remembered like a route.
    if (!last.choice || last.host != host || last.port != port || last.websocket != websocket) {
        last.choice =
            std::make_shared<const RouteChoice>(chooseRoute(proxyConfigOnce(), host, port, headers));
        last.host = host;
        last.port = port;
        last.websocket = websocket;
    }
    return last.choice;
}

}  // namespace client
