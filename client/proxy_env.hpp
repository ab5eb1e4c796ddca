// The proxy for exchanges with the upstream, taken from the conventional environment variables: what
// they say, read once per process, and the decision for one destination.
#pragma once

#include "client/no_proxy.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace client {

// The upstream URLs of this service are all http, so HTTPS_PROXY and https_proxy never apply.
struct ProxyEnvironment {
    std::string httpProxy;      // HTTP_PROXY, or http_proxy when that is unset or empty
    std::string noProxy;        // NO_PROXY, or no_proxy when that is unset or empty
    std::string requestMethod;  // REQUEST_METHOD, which only a CGI server sets
};

// `getenv` answers nullptr for an unset variable, as std::getenv does.
ProxyEnvironment readProxyEnvironment(const std::function<const char*(const char*)>& getenv);

struct ProxySetting {
    enum class Scheme { Http, Https, Socks5 };
    Scheme scheme = Scheme::Http;
    std::string host;  // decoded, without brackets; an IPv6 zone kept; empty: the local system
    std::string port;  // as written, else 80 for http, 443 for https, 1080 for socks5
    bool hasUser = false;
    std::string user;      // decoded
    std::string password;  // decoded; like the user, never put into a log line or a description
};

// A URL with the scheme http, https or socks5; one without a host names the local system. A value that
// is no such URL and begins with no "scheme://" of its own is read as "http://" followed by it, so
// "proxy.test:3128" and "192.0.2.1" name http proxies. Anything else, another scheme included, is
// nullopt, and the exchange then goes directly, without a message.
std::optional<ProxySetting> parseProxyValue(std::string_view value);

struct ProxyConfig {
    std::optional<ProxySetting> proxy;
    NoProxy noProxy;
    bool cgi = false;  // REQUEST_METHOD is non-empty

    static ProxyConfig fromEnvironment(const ProxyEnvironment& env);
};

struct ProxyChoice {
    enum class Kind { Direct, Proxy, Fail };
    Kind kind = Kind::Direct;
    const ProxySetting* proxy = nullptr;  // Proxy: the configuration's own setting
    std::string error;                    // Fail: why the exchange may not go out
};

// The way to `host` (a name or an IP literal without brackets) on `port` (decimal text): in this order,
// direct without a proxy setting; a failure under CGI, where HTTP_PROXY may have come from a client's
// "Proxy:" request header and must not be trusted, even for the exempt hosts below; direct to
// "localhost", a loopback address or a host that NO_PROXY names; otherwise through the proxy.
ProxyChoice chooseProxy(const ProxyConfig& cfg, std::string_view host, std::string_view port);

// The process's configuration: the environment is read at the first call only, from whichever thread
// makes it, and the result is kept unchanged for the life of the process.
const ProxyConfig& proxyConfigOnce();

}  // namespace client
