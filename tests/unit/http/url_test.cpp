#include "http/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Url, ParsesTheUpstreamUrlAndRequestUri) {
    struct Case {
        std::string text;
        const char *scheme, *host, *hostname, *port, *path, *rawQuery, *requestURI;
    } cases[] = {
        {"http://192.0.2.10:80/a/b?x=1&y=2", "http", "192.0.2.10:80", "192.0.2.10", "80", "/a/b", "x=1&y=2",
         "/a/b?x=1&y=2"},
        // A "#" ends the query; the fragment is never sent.
        {"http://192.0.2.10:80/a?x=1#y", "http", "192.0.2.10:80", "192.0.2.10", "80", "/a", "x=1", "/a?x=1"},
        {"http://h:80/a#b?x=1", "http", "h:80", "h", "80", "/a", "", "/a"},
        {"http://h:80/a?#y", "http", "h:80", "h", "80", "/a", "", "/a?"},
        {"http://h:80/a??", "http", "h:80", "h", "80", "/a", "?", "/a??"},
        {"http://h:80", "http", "h:80", "h", "80", "", "", "/"},
        {"http://h:80?x", "http", "h:80", "h", "80", "", "x", "/?x"},
        {"HTTP://Host.Example/", "http", "Host.Example", "Host.Example", "", "/", "", "/"},
        // An empty host: the authority is the port alone.
        {"http://:80/x", "http", ":80", "", "80", "/x", "", "/x"},
        {"http://h:/x", "http", "h:", "h", "", "/x", "", "/x"},
        {"http://[::1]:8080/x", "http", "[::1]:8080", "::1", "8080", "/x", "", "/x"},
        {"http://[::1]/x", "http", "[::1]", "::1", "", "/x", "", "/x"},
        {"http://[fe80::1%25eth0]:80/", "http", "[fe80::1%eth0]:80", "fe80::1%eth0", "80", "/", "", "/"},
        {"http://%D0%B4.test/", "http", "д.test", "д.test", "", "/", "", "/"},
        // An escaped path keeps its escapes on the request line; one that needs escaping gets them.
        {"http://h/a%2Fb%20c", "http", "h", "h", "", "/a/b c", "", "/a%2Fb%20c"},
        {"http://h/a b{", "http", "h", "h", "", "/a b{", "", "/a%20b%7B"},
        // An absolute target appended to host and port: the host swallows its scheme, and no lookup
        // of such a name can succeed.
        {"http://192.0.2.10:80http://x/y", "http", "192.0.2.10:80http:", "192.0.2.10:80http", "", "//x/y", "",
         "//x/y"},
    };
    for (const auto& c : cases) {
        const http::UrlResult r = http::parseUrl(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error;
        EXPECT_EQ(r.url.scheme, c.scheme) << c.text;
        EXPECT_EQ(r.url.host, c.host) << c.text;
        EXPECT_EQ(http::hostnameOf(r.url), c.hostname) << c.text;
        EXPECT_EQ(http::portOf(r.url), c.port) << c.text;
        EXPECT_EQ(r.url.path, c.path) << c.text;
        EXPECT_EQ(r.url.rawQuery, c.rawQuery) << c.text;
        EXPECT_EQ(r.url.requestURI(), c.requestURI) << c.text;
        EXPECT_FALSE(r.url.hasUserinfo) << c.text;
    }
}

TEST(Url, UserInformationEndsAtTheLastAt) {
    struct Case {
        const char *text, *userinfo, *username, *password;
        bool hasPassword;
        const char* host;
    } cases[] = {
        {"http://user:p%40ss@proxy:3128", "user:p%40ss", "user", "p@ss", true, "proxy:3128"},
        {"socks5://a@b:c@d@proxy:1080/", "a@b:c@d", "a@b", "c@d", true, "proxy:1080"},
        {"http://only%20user@h/", "only%20user", "only user", "", false, "h"},
        {"http://:@h/", ":", "", "", true, "h"},
    };
    for (const auto& c : cases) {
        const http::UrlResult r = http::parseUrl(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error;
        EXPECT_TRUE(r.url.hasUserinfo) << c.text;
        EXPECT_EQ(r.url.userinfo, c.userinfo) << c.text;
        EXPECT_EQ(r.url.username(), c.username) << c.text;
        EXPECT_EQ(r.url.password(), c.password) << c.text;
        EXPECT_EQ(r.url.hasPassword(), c.hasPassword) << c.text;
        EXPECT_EQ(r.url.host, c.host) << c.text;
    }
}

// A proxy setting written as host:port reads as a scheme and an opaque rest, or not at all when the
// "scheme" would begin with a digit; either way it names no http host.
TEST(Url, SchemeLessHostAndPort) {
    const http::UrlResult named = http::parseUrl("proxy.test:3128");
    ASSERT_TRUE(named.ok()) << named.error;
    EXPECT_EQ(named.url.scheme, "proxy.test");
    EXPECT_EQ(named.url.opaque, "3128");
    EXPECT_EQ(named.url.host, "");

    EXPECT_EQ(http::parseUrl("192.0.2.1:3128").error,
              R"(parse "192.0.2.1:3128": first path segment in URL cannot contain colon)");
}

TEST(Url, FailuresDescribeTextAndReason) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"http://192.0.2.10:-1/a", R"(parse "http://192.0.2.10:-1/a": invalid port ":-1" after host)"},
        {"http://bad host:80/", R"(parse "http://bad host:80/": invalid character " " in host name)"},
        {"http://h:80*", R"(parse "http://h:80*": invalid port ":80*" after host)"},
        {"http://h:8a/x", R"(parse "http://h:8a/x": invalid port ":8a" after host)"},
        {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
        {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
        {"http://h{x}/", R"(parse "http://h{x}/": invalid character "{" in host name)"},
        // In a host only non-ASCII bytes and a zone's "%" may be escaped.
        {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
        {"http://[fe80::1%25a%2Fb]/", R"(parse "http://[fe80::1%25a%2Fb]/": invalid URL escape "%2F")"},
        {"http://h/a%zzb", R"(parse "http://h/a%zzb": invalid URL escape "%zz")"},
        {"http://h/a%2", R"(parse "http://h/a%2": invalid URL escape "%2")"},
        {"http://h/a?x#%zz", R"(parse "http://h/a?x#%zz": invalid URL escape "%zz")"},
        {"http://a b@h/", R"(parse "http://a b@h/": invalid userinfo)"},
        {"http://a%zz@h/", R"(parse "http://a%zz@h/": invalid URL escape "%zz")"},
        {"://h/", R"(parse "://h/": missing protocol scheme)"},
        // Quoting keeps the description on one line and shows bytes that are not text.
        {"http://h/a\nb", R"(parse "http://h/a\nb": invalid control character in URL)"},
        {"http://h/\x7f", R"(parse "http://h/\x7f": invalid control character in URL)"},
        {"http://h\xff x/"s, R"(parse "http://h\xff x/": invalid character " " in host name)"},
        {"http://\"д x/"s, R"(parse "http://\"д x/": invalid character " " in host name)"},
    };
    for (const auto& c : cases) {
        const http::UrlResult r = http::parseUrl(c.text);
        EXPECT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
    }
}

// As a request target a "#" is an ordinary byte, and only "/path" or an absolute URL will do.
TEST(Url, RequestUrlKeepsTheHash) {
    const http::UrlResult r = http::parseRequestUrl("http://h/a%23b#c?x=1#y");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.url.path, "/a#b#c");
    EXPECT_EQ(r.url.rawQuery, "x=1#y");
    EXPECT_EQ(r.url.requestURI(), "/a%23b%23c?x=1#y");

    EXPECT_EQ(http::parseRequestUrl("//x/y").url.path, "//x/y");
    EXPECT_EQ(http::parseRequestUrl("a/b").error, R"(parse "a/b": invalid URI for request)");
    EXPECT_EQ(http::parseRequestUrl("").error, R"(parse "": empty url)");
}

TEST(Url, EscapeHost) {
    EXPECT_EQ(http::escapeHost("[fe80::1%eth0]:80"), "[fe80::1%25eth0]:80");
    EXPECT_EQ(http::escapeHost("д.test"), "%D0%B4.test");
    EXPECT_EQ(http::escapeHost("a-b.c_d~:8080"), "a-b.c_d~:8080");
}

}  // namespace
