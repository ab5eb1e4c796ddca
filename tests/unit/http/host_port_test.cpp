/*
 * Pins how a host and port become one text, how an authority is cut back into the two, and which
 * characters a Host value may hold. Each test runs a table through one function and prints the
 * input of a failing row. Joining adds brackets around a bare IPv6 address, while splitting leaves
 * them on the host, so "[::1]:80" gives "[::1]" and not "::1".
 */
#include "http/host_port.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Row {
    std::string host;
    unsigned port;
    std::string text;
};

TEST(HostPort, BracketsOnlyIpv6) {
    const Row rows[] = {
        {"127.0.0.1", 8080, "127.0.0.1:8080"},
        {"example.com", 80, "example.com:80"},
        {"::1", 8080, "[::1]:8080"},
        {"::ffff:10.0.0.1", 443, "[::ffff:10.0.0.1]:443"},  // a mapped v4 address is still v6
        {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
        {"0.0.0.0", 0, "0.0.0.0:0"},
        {"::", 65535, "[::]:65535"},
    };
    for (const Row& r : rows) EXPECT_EQ(http::hostPortText(r.host, r.port), r.text) << r.host;
}

TEST(HostPort, SplitAtThePortsColon) {
    struct {
        const char* authority;
        const char* host;
        const char* port;
        // hasPort tells "example.com:" from "example.com", as port is empty for both. malformed
        // marks a bracket that never closes, or one followed by something other than a colon.
        bool hasPort, malformed;
    } rows[] = {
        {"example.com", "example.com", "", false, false},
        {"example.com:8080", "example.com", "8080", true, false},
        {"example.com:", "example.com", "", true, false},
        {":80", "", "80", true, false},
        {"[::1]:80", "[::1]", "80", true, false},
        {"[::1]", "[::1]", "", false, false},
        {"[fe80::1%25eth0]:1", "[fe80::1%25eth0]", "1", true, false},
        {"::1", "::1", "", false, false},        // a bare IPv6 address
        {"a:b:80", "a:b:80", "", false, false},  // likewise: two colons, no port
        {"h:x", "h", "x", true, false},          // what follows is not checked
        {"[::1", "[::1", "", false, true},
        {"[::1]x", "[::1]", "", false, true},
    };
    for (const auto& r : rows) {
        const http::HostAndPort parts = http::splitHostAndPort(r.authority);
        EXPECT_EQ(parts.host, r.host) << r.authority;
        EXPECT_EQ(parts.port, r.port) << r.authority;
        EXPECT_EQ(parts.hasPort, r.hasPort) << r.authority;
        EXPECT_EQ(parts.malformed, r.malformed) << r.authority;
    }
}

// One character set serves the server reading a Host and the transport writing one.
TEST(HostPort, ValidHostCharacters) {
    for (const char* host : {"", "example.com:8080", "[fe80::1%25eth0]:80", "a-b._~!$&'()*+,;=c"}) {
        EXPECT_TRUE(http::isValidHost(host)) << host;
    }
    using namespace std::string_literals;
    // The s suffix keeps the full length: "a\0b"s holds three bytes, where a const char* would end
    // at the NUL and test only "a".
    for (const std::string& host : {"a b"s, "a\rb"s, "a\nb"s, "a\0b"s, "a/b"s, "a@b"s, "a?b"s, "a#b"s,
                                    "a\"b"s, "a<b"s, "a{b"s, "a\x80"s, "a\tb"s}) {
        EXPECT_FALSE(http::isValidHost(host)) << host;
    }
}

}  // namespace
