#include "client/proxy_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

using namespace std::string_literals;
using Scheme = client::ProxySetting::Scheme;
using Kind = client::ProxyChoice::Kind;

client::ProxyEnvironment readFrom(const std::map<std::string, std::string>& vars) {
    return client::readProxyEnvironment([&](const char* name) -> const char* {
        const auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    });
}

TEST(ProxyEnvironment, UpperCaseFirstLowerCaseWhenUnsetOrEmpty) {
    struct {
        std::map<std::string, std::string> vars;
        const char *httpProxy, *noProxy, *requestMethod;
    } rows[] = {
        {{}, "", "", ""},
        {{{"HTTP_PROXY", "a:1"}, {"http_proxy", "b:2"}, {"NO_PROXY", "x"}, {"no_proxy", "y"}},
         "a:1",
         "x",
         ""},
        {{{"HTTP_PROXY", ""}, {"http_proxy", "b:2"}, {"NO_PROXY", ""}, {"no_proxy", "y"}}, "b:2", "y", ""},
        {{{"http_proxy", "b:2"}, {"no_proxy", "y"}}, "b:2", "y", ""},
        {{{"HTTP_PROXY", ""}, {"NO_PROXY", ""}}, "", "", ""},
        // Only http URLs are ever fetched.
        {{{"HTTPS_PROXY", "s:1"}, {"https_proxy", "s:2"}, {"REQUEST_METHOD", "GET"}}, "", "", "GET"},
    };
    for (const auto& r : rows) {
        const client::ProxyEnvironment env = readFrom(r.vars);
        EXPECT_EQ(env.httpProxy, r.httpProxy);
        EXPECT_EQ(env.noProxy, r.noProxy);
        EXPECT_EQ(env.requestMethod, r.requestMethod);
    }
}

TEST(ProxyValue, ReadsSchemeHostPortAndUser) {
    struct {
        std::string value;
        Scheme scheme;
        const char *host, *port;
        bool hasUser;
        const char *user, *password;
    } rows[] = {
        {"http://p.test:3128", Scheme::Http, "p.test", "3128", false, "", ""},
        {"https://p.test", Scheme::Https, "p.test", "443", false, "", ""},
        {"socks5://p.test", Scheme::Socks5, "p.test", "1080", false, "", ""},
        {"socks5://u:p%40ss@p.test:1080", Scheme::Socks5, "p.test", "1080", true, "u", "p@ss"},
        {"HTTP://User@P.test/", Scheme::Http, "P.test", "80", true, "User", ""},
        {"http://a%20b:@p.test", Scheme::Http, "p.test", "80", true, "a b", ""},
        {"p.test:3128", Scheme::Http, "p.test", "3128", false, "", ""},
        {"p.test", Scheme::Http, "p.test", "80", false, "", ""},
        {"192.0.2.1:3128", Scheme::Http, "192.0.2.1", "3128", false, "", ""},
        {"u:pw@p.test:3128", Scheme::Http, "p.test", "3128", true, "u", "pw"},
        {"http://[::1]:8080", Scheme::Http, "::1", "8080", false, "", ""},
        {"[::1]:8080", Scheme::Http, "::1", "8080", false, "", ""},
        {"http://p.test:", Scheme::Http, "p.test", "80", false, "", ""},
        // A readable URL without a host names the local system, as a dial to ":3128" does.
        {"http://:3128", Scheme::Http, "", "3128", false, "", ""},
        {"socks5://u:pw@:1080", Scheme::Socks5, "", "1080", true, "u", "pw"},
        {":3128", Scheme::Http, "", "3128", false, "", ""},
        {"http://", Scheme::Http, "", "80", false, "", ""},
        {"http:/p.test", Scheme::Http, "", "80", false, "", ""},  // a path, no authority
        {"http:p.test", Scheme::Http, "", "80", false, "", ""},   //
        {"://bad", Scheme::Http, "", "80", false, "", ""},        // read as "http://://bad"
    };
    for (const auto& r : rows) {
        const std::optional<client::ProxySetting> p = client::parseProxyValue(r.value);
        ASSERT_TRUE(p.has_value()) << r.value;
        EXPECT_EQ(p->scheme, r.scheme) << r.value;
        EXPECT_EQ(p->host, r.host) << r.value;
        EXPECT_EQ(p->port, r.port) << r.value;
        EXPECT_EQ(p->hasUser, r.hasUser) << r.value;
        EXPECT_EQ(p->user, r.user) << r.value;
        EXPECT_EQ(p->password, r.password) << r.value;
    }
}

TEST(ProxyValue, UnreadableValuesAreIgnored) {
    for (const std::string& value : {
             ""s,
             "ftp://p.test"s,         // another scheme is not re-read as a host
             "socks4://p.test"s,      //
             "http://p.test:x"s,      //
             "http://p .test"s,       // spaces
             " http://p.test"s,       //
             "http://p.test "s,       //
             "p.test :3128"s,         //
             "http://p.test\n"s,      // control bytes
             "p.test\t:3128"s,        //
             "http://p\0.test"s,      //
             "http://[::1:8080"s,     //
             "http://u:p%zz@p.test"s  // a broken escape in the password
         }) {
        EXPECT_FALSE(client::parseProxyValue(value).has_value()) << '"' << value << '"';
    }
}

client::ProxyConfig configOf(std::map<std::string, std::string> vars) {
    return client::ProxyConfig::fromEnvironment(readFrom(vars));
}

TEST(ChooseProxy, EveryBranch) {
    const client::ProxyConfig none = configOf({{"NO_PROXY", "192.0.2.0/24"}});
    const client::ProxyConfig unreadable = configOf({{"HTTP_PROXY", "ftp://p.test"}});
    const client::ProxyConfig proxied =
        configOf({{"HTTP_PROXY", "p.test:3128"}, {"NO_PROXY", "192.0.2.0/24, exempt.test:81"}});
    const client::ProxyConfig cgi = configOf({{"HTTP_PROXY", "p.test:3128"}, {"REQUEST_METHOD", "GET"}});
    const client::ProxyConfig cgiNoProxy = configOf({{"REQUEST_METHOD", "GET"}, {"NO_PROXY", "*"}});
    const client::ProxyConfig emptyMethod = configOf({{"HTTP_PROXY", "p.test"}, {"REQUEST_METHOD", ""}});

    struct {
        const client::ProxyConfig& cfg;
        const char *host, *port;
        Kind kind;
        const char* why;
    } rows[] = {
        {none, "ostrel.test", "80", Kind::Direct, "no proxy value"},
        {unreadable, "ostrel.test", "80", Kind::Direct, "unreadable proxy value"},
        {proxied, "ostrel.test", "80", Kind::Proxy, "a name"},
        {proxied, "198.51.100.7", "81", Kind::Proxy, "an address outside NO_PROXY"},
        {proxied, "LOCALHOST", "80", Kind::Proxy, "localhost only in lower case"},
        {proxied, "localhost", "80", Kind::Direct, "localhost"},
        {proxied, "127.0.0.1", "81", Kind::Direct, "IPv4 loopback"},
        {proxied, "127.3.4.5", "81", Kind::Direct, "IPv4 loopback range"},
        {proxied, "::1", "81", Kind::Direct, "IPv6 loopback"},
        {proxied, "192.0.2.10", "81", Kind::Direct, "NO_PROXY range"},
        {proxied, "exempt.test", "81", Kind::Direct, "NO_PROXY name and port"},
        {proxied, "exempt.test", "80", Kind::Proxy, "NO_PROXY name, other port"},
        {cgi, "ostrel.test", "80", Kind::Fail, "CGI"},
        {cgi, "localhost", "80", Kind::Fail, "CGI before the localhost exemption"},
        {cgi, "127.0.0.1", "80", Kind::Fail, "CGI before the loopback exemption"},
        {cgiNoProxy, "ostrel.test", "80", Kind::Direct, "CGI without a proxy value"},
        {emptyMethod, "ostrel.test", "80", Kind::Proxy, "an empty REQUEST_METHOD is no CGI"},
    };
    for (const auto& r : rows) {
        const client::ProxyChoice choice = client::chooseProxy(r.cfg, r.host, r.port);
        EXPECT_EQ(choice.kind, r.kind) << r.why;
        if (r.kind == Kind::Proxy) {
            EXPECT_EQ(choice.proxy, &*r.cfg.proxy) << r.why;
        } else {
            EXPECT_EQ(choice.proxy, nullptr) << r.why;
        }
        EXPECT_EQ(choice.error,
                  r.kind == Kind::Fail
                      ? "proxy from environment refused: REQUEST_METHOD is set (CGI environment)"
                      : "")
            << r.why;
    }
}

TEST(ChooseProxy, CgiRefusalComesBeforeNoProxy) {
    const client::ProxyConfig cfg =
        configOf({{"HTTP_PROXY", "p.test"}, {"NO_PROXY", "*"}, {"REQUEST_METHOD", "POST"}});
    EXPECT_EQ(client::chooseProxy(cfg, "ostrel.test", "80").kind, Kind::Fail);
}

// The environment is read at the first call; later changes do not reach the configuration.
TEST(ProxyConfigOnce, ReadsTheEnvironmentOnce) {
    ASSERT_EQ(setenv("HTTP_PROXY", "http://u:pw@first.test:3128", 1), 0);
    ASSERT_EQ(setenv("NO_PROXY", "exempt.test", 1), 0);
    ASSERT_EQ(unsetenv("REQUEST_METHOD"), 0);
    const client::ProxyConfig& first = client::proxyConfigOnce();
    ASSERT_TRUE(first.proxy.has_value());
    EXPECT_EQ(first.proxy->host, "first.test");
    EXPECT_EQ(first.proxy->password, "pw");
    EXPECT_TRUE(first.noProxy.matches("exempt.test", "80"));
    EXPECT_FALSE(first.cgi);

    ASSERT_EQ(setenv("HTTP_PROXY", "second.test", 1), 0);
    ASSERT_EQ(setenv("REQUEST_METHOD", "GET", 1), 0);
    const client::ProxyConfig& again = client::proxyConfigOnce();
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(again.proxy->host, "first.test");
    EXPECT_FALSE(again.cgi);
    unsetenv("HTTP_PROXY");
    unsetenv("NO_PROXY");
    unsetenv("REQUEST_METHOD");
}

}  // namespace
