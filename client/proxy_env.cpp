#include "client/proxy_env.hpp"

#include "http/url.hpp"

#include <cstdlib>

namespace client {

namespace {

std::string firstSet(const std::function<const char*(const char*)>& getenv, const char* upper,
                     const char* lower) {
    const char* value = getenv(upper);
    if (value == nullptr || *value == '\0') value = getenv(lower);
    return value == nullptr ? std::string() : std::string(value);
}

// The value opens with scheme "://", scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool startsWithScheme(std::string_view value) {
    const std::size_t end = value.find("://");
    if (end == std::string_view::npos || end == 0) return false;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = value[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
            return false;
        }
    }
    return true;
}

std::optional<ProxySetting::Scheme> schemeOf(std::string_view name) {
    if (name == "http") return ProxySetting::Scheme::Http;
    if (name == "https") return ProxySetting::Scheme::Https;
    if (name == "socks5") return ProxySetting::Scheme::Socks5;
    return std::nullopt;
}

const char* defaultPort(ProxySetting::Scheme scheme) {
    switch (scheme) {
        case ProxySetting::Scheme::Http:
            return "80";
        case ProxySetting::Scheme::Https:
            return "443";
        case ProxySetting::Scheme::Socks5:
            return "1080";
    }
    return "80";
}

}  // namespace

ProxyEnvironment readProxyEnvironment(const std::function<const char*(const char*)>& getenv) {
    ProxyEnvironment env;
    env.httpProxy = firstSet(getenv, "HTTP_PROXY", "http_proxy");
    env.noProxy = firstSet(getenv, "NO_PROXY", "no_proxy");
    const char* method = getenv("REQUEST_METHOD");
    if (method != nullptr) env.requestMethod = method;
    return env;
}

std::optional<ProxySetting> parseProxyValue(std::string_view value) {
    // Read as written when that gives one of our schemes; otherwise, unless the value plainly names a
    // scheme of its own ("ftp://p", or a broken "http://p .test", which re-read as "http://http://p .test"
    // would make a proxy of a host named "http"), read it as an http URL: "p.test:3128" parses as
    // scheme "p.test".
    if (value.empty()) return std::nullopt;
    http::UrlResult parsed = http::parseUrl(value);
    std::optional<ProxySetting::Scheme> scheme;
    if (parsed.ok()) scheme = schemeOf(parsed.url.scheme);
    if (!scheme) {
        if (startsWithScheme(value)) return std::nullopt;
        parsed = http::parseUrl("http://" + std::string(value));
        if (!parsed.ok()) return std::nullopt;
        scheme = ProxySetting::Scheme::Http;
    }
    const http::Url& url = parsed.url;

    ProxySetting setting;
    setting.scheme = *scheme;
    // A readable URL is used even without a host ("http://:3128"): the dial then reaches the local
    // system, as a dial to ":3128" does.
    setting.host = http::hostnameOf(url);
    setting.port = http::portOf(url);
    if (setting.port.empty()) setting.port = defaultPort(*scheme);
    setting.hasUser = url.hasUserinfo;
    if (url.hasUserinfo) {
        setting.user = url.username();
        setting.password = url.password();
    }
    return setting;
}

ProxyConfig ProxyConfig::fromEnvironment(const ProxyEnvironment& env) {
    ProxyConfig cfg;
    cfg.proxy = parseProxyValue(env.httpProxy);
    cfg.noProxy = NoProxy(env.noProxy);
    cfg.cgi = !env.requestMethod.empty();
    return cfg;
}

ProxyChoice chooseProxy(const ProxyConfig& cfg, std::string_view host, std::string_view port) {
    if (!cfg.proxy) return {};
    if (cfg.cgi) {
        return {ProxyChoice::Kind::Fail, nullptr,
                "proxy from environment refused: REQUEST_METHOD is set (CGI environment)"};
    }
    if (host == "localhost" || isLoopbackHost(host) || cfg.noProxy.matches(host, port)) return {};
    return {ProxyChoice::Kind::Proxy, &*cfg.proxy, {}};
}

const ProxyConfig& proxyConfigOnce() {
    // A function-local static is initialised exactly once even when threads race to the first call.
    static const ProxyConfig config = ProxyConfig::fromEnvironment(
        readProxyEnvironment([](const char* name) { return std::getenv(name); }));
    return config;
}

}  // namespace client
