#include "http/url_prefix.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Every field, rawPath included: the transport writes the request line from it.
void expectSameUrl(const http::Url& a, const http::Url& b, const std::string& what) {
    EXPECT_EQ(a.scheme, b.scheme) << what;
    EXPECT_EQ(a.opaque, b.opaque) << what;
    EXPECT_EQ(a.hasUserinfo, b.hasUserinfo) << what;
    EXPECT_EQ(a.userinfo, b.userinfo) << what;
    EXPECT_EQ(a.host, b.host) << what;
    EXPECT_EQ(a.path, b.path) << what;
    EXPECT_EQ(a.rawPath, b.rawPath) << what;
    EXPECT_EQ(a.hasQuery, b.hasQuery) << what;
    EXPECT_EQ(a.rawQuery, b.rawQuery) << what;
}

struct Prefix {
    const char* host;
    const char* port;
};

const Prefix plainPrefixes[] = {
    {"192.0.2.10", "80"},
    {"ostrel.example", "8081"},
    {"[::1]", "8080"},
    {"[fe80::1%25eth0]", "80"},
    {"caf%C3%A9.example", "80"},
    {"", "80"},
    {"h", "0"},
    {"h", "65535"},
};

// Each makes the prefix parse in a way no path can leave alone, or not parse at all.
const Prefix otherPrefixes[] = {
    {"a/b", "80"},  {"a?b", "80"}, {"a#b", "80"}, {"u@h", "80"},
    {"[::1", "80"}, {"a b", "80"}, {"h", "-1"},   {"a%41", "80"},
};

const std::vector<std::string>& originTargets() {
    static const std::vector<std::string> targets = {
        "/",
        "/a/b?x=1&y=2",
        "/a%2Fb",
        "/a%7b%7B%20",
        "/a{b}",
        "/a#b",
        "/a b",
        "/caf\xC3\xA9",
        "/a%2Fb{",
        "/a?",
        "/?",
        "/a?x=1#y",
        "/a?#",
        "/a?x#%41",
        "/a??b?#c#d",
        "/a?%zz{|}",
        "/a?q=%C3%A9&r=caf\xC3\xA9",
        "//x/y",
        "//",
        "///a//b?//c",
        "/a!$&'()*+,;=:@[]~-._/b",
        "/" + std::string(5000, 'p') + "%7B{" + std::string(5000, 'q') + "?" + std::string(3000, 'r'),
    };
    return targets;
}

http::Target originTarget(const std::string& raw) {
    const std::optional<http::Target> target = http::parseTarget("GET", raw);
    EXPECT_TRUE(target && target->form == http::TargetForm::Origin) << raw;
    return target.value_or(http::Target{});
}

// The way every received request goes: what joinOrigin gives must be what the join and parse give.
// Returns whether joinOrigin built the URL.
bool expectSameAsJoined(const http::UrlPrefix& prefix, const http::Target& target, const std::string& what) {
    const std::string text = http::targetText(target);
    const http::UrlResult joined = http::parseUrl(prefix.text() + text);
    http::Url direct;
    direct.opaque = direct.userinfo = direct.rawQuery = "left over";
    direct.hasUserinfo = direct.hasQuery = true;
    if (!prefix.joinOrigin(target, text, direct)) {
        EXPECT_EQ(direct.opaque, "left over") << what;
        return false;
    }
    EXPECT_TRUE(joined.ok()) << what << ": " << joined.error;
    expectSameUrl(direct, joined.url, what);
    return true;
}

TEST(UrlPrefix, OriginTargetsGiveTheJoinedParse) {
    for (const Prefix& p : plainPrefixes) {
        const http::UrlPrefix prefix(p.host, p.port);
        EXPECT_TRUE(prefix.plain()) << prefix.text();
        for (const std::string& raw : originTargets()) {
            const std::string what = prefix.text() + " + " + raw.substr(0, 80);
            EXPECT_TRUE(expectSameAsJoined(prefix, originTarget(raw), what)) << what;
        }
    }
}

TEST(UrlPrefix, TextIsTheUncheckedJoin) {
    EXPECT_EQ(http::UrlPrefix("a b", "-1").text(), "http://a b:-1");
    EXPECT_EQ(http::UrlPrefix("", "80").text(), "http://:80");
}

// Left to the join and parse, which give these their host, path or error.
TEST(UrlPrefix, OtherPrefixesAreLeftToTheParse) {
    for (const Prefix& p : otherPrefixes) {
        const http::UrlPrefix prefix(p.host, p.port);
        EXPECT_FALSE(prefix.plain()) << prefix.text();
        for (const std::string& raw : originTargets()) {
            EXPECT_FALSE(expectSameAsJoined(prefix, originTarget(raw), prefix.text() + " + " + raw));
        }
    }
}

TEST(UrlPrefix, OtherTargetsAreLeftToTheParse) {
    const http::UrlPrefix prefix("192.0.2.10", "80");
    const struct {
        const char* method;
        const char* raw;
    } cases[] = {
        {"GET", "*"},
        {"OPTIONS", "*"},
        {"GET", "http://h.example/a?b"},
        {"CONNECT", "h.example:443"},
        // The fragment is dropped, but its bad escape fails the parse. (The server's check of the
        // request line turns such a target away first; the target parser takes it.)
        {"GET", "/a?x#%zz"},
        {"GET", "/a?x#y%4"},
        {"GET", "/a?x#%"},
    };
    for (const auto& c : cases) {
        const std::optional<http::Target> target = http::parseTarget(c.method, c.raw);
        ASSERT_TRUE(target) << c.raw;
        EXPECT_FALSE(expectSameAsJoined(prefix, *target, c.raw));
    }
    // Without the bad escape after it, the same "#" cuts the query as usual.
    EXPECT_TRUE(expectSameAsJoined(prefix, originTarget("/a?x#%7a%7A"), "/a?x#%7a%7A"));
}

// Random targets over the bytes that matter to either parse: every one the server accepts is built
// the same way as the parse builds it, and is left to the parse only when that fails.
TEST(UrlPrefix, GeneratedTargetsGiveTheJoinedParse) {
    static constexpr char alphabet[] = "/?#%%%aF09{} :@[]!$&'()*+,;=~-._|^\"<>\\`\xC3\xA9\xFF";
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> length(0, 24);
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    const http::UrlPrefix prefixes[] = {{"192.0.2.10", "80"}, {"[::1]", "8080"}, {"", "0"}};
    int built = 0;
    int declined = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string raw = "/";
        for (size_t n = length(random); n > 0; --n) raw += alphabet[pick(random)];
        const std::optional<http::Target> target = http::parseTarget("GET", raw);
        if (!target) continue;  // the server's 400
        for (const http::UrlPrefix& prefix : prefixes) {
            if (expectSameAsJoined(prefix, *target, raw)) {
                ++built;
            } else {
                EXPECT_FALSE(http::parseUrl(prefix.text() + http::targetText(*target)).ok()) << raw;
                ++declined;
            }
        }
    }
    // The alphabet reaches both outcomes, so neither side of the comparison went untried.
    EXPECT_GT(built, 1000);
    EXPECT_GT(declined, 10);
}

}  // namespace
