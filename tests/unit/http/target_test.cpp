/*
 * Checks how a method and a raw request target are parsed into a form and a URL, and how that URL
 * is written back as text. Accepted targets go through parseTarget and then targetText, so one row
 * pins both the form and the text. Malformed targets must give an empty optional, and the last
 * test reads the URL's own fields. The method matters because it decides whether a bare
 * "host:port" is accepted.
 */
#include "http/target.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using http::TargetForm;

// A row for both tables. The target is a C string, so no row can hold a NUL byte inside it.
struct Case {
    const char* method;
    const char* raw;
    std::optional<TargetForm> form;  // nothing: the target is rejected
    const char* text;
};

TEST(Target, TextForm) {
    const Case cases[] = {
        {"GET", "/a/b?x=1&y=2", TargetForm::Origin, "/a/b?x=1&y=2"},
        // The query goes on exactly as received, up to its end.
        {"GET", "/a?x=1#y", TargetForm::Origin, "/a?x=1#y"},
        {"GET", "/a?", TargetForm::Origin, "/a?"},
        {"GET", "/?", TargetForm::Origin, "/?"},
        {"GET", "/a??b?", TargetForm::Origin, "/a??b?"},
        {"GET", "/a?%zz{|}", TargetForm::Origin, "/a?%zz{|}"},
        {"GET", "/", TargetForm::Origin, "/"},
        {"GET", "//x/y", TargetForm::Origin, "//x/y"},
        // A path made only of allowed bytes and valid escapes is passed on untouched.
        {"GET", "/a!$&'()*+,;=:@[]~-._/b", TargetForm::Origin, "/a!$&'()*+,;=:@[]~-._/b"},
        {"GET", "/a%2Fb", TargetForm::Origin, "/a%2Fb"},
        {"GET", "/a%7b%20", TargetForm::Origin, "/a%7b%20"},
        {"GET", "/a%23b", TargetForm::Origin, "/a%23b"},
        // Anything else: decoded and escaped afresh, so an escaped slash becomes a plain one and the
        // sub-delimiters outside the kept set are escaped too.
        {"GET", "/a{b}", TargetForm::Origin, "/a%7Bb%7D"},
        {"GET", "/a#b", TargetForm::Origin, "/a%23b"},
        {"GET", "/a%2Fb{", TargetForm::Origin, "/a/b%7B"},
        {"GET", "/caf\xC3\xA9", TargetForm::Origin, "/caf%C3%A9"},
        {"GET", "/a|b^c\"d", TargetForm::Origin, "/a%7Cb%5Ec%22d"},
        {"GET", "/(x)!{", TargetForm::Origin, "/%28x%29%21%7B"},
        {"GET", "/%7b{?q={", TargetForm::Origin, "/%7B%7B?q={"},
        {"GET", "*", TargetForm::Asterisk, "*"},
        {"OPTIONS", "*", TargetForm::Asterisk, "*"},
        {"GET", "http://example.com:8080/a/b?x=1#y", TargetForm::Absolute,
         "http://example.com:8080/a/b?x=1#y"},
        {"GET", "HTTP://h/a{?x", TargetForm::Absolute, "http://h/a%7B?x"},
        // User information is the client's secret: the text form names scheme, host, path and query.
        {"GET", "http://u:p@h.example/a?b", TargetForm::Absolute, "http://h.example/a?b"},
        {"GET", "http://u%40x:p%3A@h:81/", TargetForm::Absolute, "http://h:81/"},
        {"GET", "http://@h/x", TargetForm::Absolute, "http://h/x"},
        {"CONNECT", "u:p@h.example:443", TargetForm::Authority, "//h.example:443"},
        {"GET", "http://h", TargetForm::Absolute, "http://h"},
        {"GET", "http://[::1]:80/", TargetForm::Absolute, "http://[::1]:80/"},
        {"CONNECT", "example.com:443", TargetForm::Authority, "//example.com:443"},
        {"CONNECT", "[::1]:443", TargetForm::Authority, "//[::1]:443"},
        {"CONNECT", "/tunnel", TargetForm::Origin, "/tunnel"},
    };
    for (const auto& c : cases) {
        const auto target = http::parseTarget(c.method, c.raw);
        // Stops the test at the first rejected row, because the lines below dereference the
        // optional.
        ASSERT_TRUE(target) << c.method << " " << c.raw;
        // A plain form equals an optional only if the optional holds that same value, so a row
        // left without a form would fail here.
        EXPECT_EQ(target->form, c.form) << c.raw;
        EXPECT_EQ(http::targetText(*target), c.text) << c.raw;
    }
}

// Where the bad bytes stand decides the outcome. "%zz" in the path rejects the target, while
// TextForm accepts it after the question mark; a brace in the host rejects it, while one in the
// path is merely escaped to "%7B".
TEST(Target, Rejections) {
    const Case cases[] = {
        {"GET", "", std::nullopt, ""},
        {"GET", "/a%zz", std::nullopt, ""},
        {"GET", "/a%2", std::nullopt, ""},
        {"GET", "/a%", std::nullopt, ""},
        {"GET", "/a\x01", std::nullopt, ""},
        {"GET", "a/b", std::nullopt, ""},
        {"GET", "example.com:443", std::nullopt, ""},  // authority form only for CONNECT
        {"GET", "mailto:x", std::nullopt, ""},
        {"GET", "http:/x", std::nullopt, ""},
        {"GET", "http://bad{host/", std::nullopt, ""},
        {"GET", "http://h:8x/", std::nullopt, ""},
        {"GET", "http://[::1/", std::nullopt, ""},
        {"CONNECT", "h:x", std::nullopt, ""},
        {"CONNECT", "", std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_FALSE(http::parseTarget(c.method, c.raw)) << c.method << " " << c.raw;
}

TEST(Target, Parts) {
    // The decoded and the raw path are kept side by side: "%20" is a space in path and stays "%20"
    // in rawPath. A "#" after the question mark does not end the query, so rawQuery is "x=1#y".
    const auto origin = http::parseTarget("GET", "/a%20b/c?x=1#y");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->url.path, "/a b/c");
    EXPECT_EQ(origin->url.rawPath, "/a%20b/c");
    EXPECT_TRUE(origin->url.hasQuery);
    EXPECT_EQ(origin->url.rawQuery, "x=1#y");

    // The flag, not an empty rawQuery, tells that there was no question mark; TextForm expects
    // "/a?" to keep its own.
    const auto bare = http::parseTarget("GET", "/a");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->url.hasQuery);

    const auto connect = http::parseTarget("CONNECT", "example.com:443");
    ASSERT_TRUE(connect);
    // An authority target has no scheme, which matches the text "//example.com:443" that TextForm
    // expects for it.
    EXPECT_EQ(connect->url.scheme, "");
    EXPECT_EQ(http::hostnameOf(connect->url), "example.com");
    EXPECT_EQ(http::portOf(connect->url), "443");
}

}  // namespace
