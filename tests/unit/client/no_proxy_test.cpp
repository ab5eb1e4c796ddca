#include "client/no_proxy.hpp"

#include <gtest/gtest.h>

namespace {

struct Row {
    const char* list;
    const char* host;
    const char* port;
    bool bypass;
    const char* why;
};

void expectRows(std::initializer_list<Row> rows) {
    for (const Row& r : rows) {
        EXPECT_EQ(client::NoProxy(r.list).matches(r.host, r.port), r.bypass)
            << r.why << ": NO_PROXY=\"" << r.list << "\" host " << r.host << " port " << r.port;
    }
}

TEST(NoProxy, EmptyListAndStar) {
    expectRows({
        {"", "example.test", "80", false, "empty list"},
        {" , ,", "example.test", "80", false, "only blanks and empty entries"},
        {"*", "example.test", "80", true, "star matches a name"},
        {"*", "192.0.2.1", "81", true, "star matches an address"},
        {"other.test, * ", "example.test", "80", true, "star among other entries"},
        {"*x", "example.test", "80", false, "star inside an entry is no wildcard"},
    });
}

TEST(NoProxy, DomainNames) {
    expectRows({
        {"example.test", "example.test", "80", true, "the name itself"},
        {"example.test", "a.example.test", "80", true, "a name below"},
        {"example.test", "b.a.example.test", "80", true, "a name two levels below"},
        {"example.test", "badexample.test", "80", false, "a mere suffix is no name below"},
        {"example.test", "example.test.org", "80", false, "a prefix is not the name"},
        {"example.test", "test", "80", false, "the parent"},
        {".example.test", "example.test", "80", false, "leading dot: not the name itself"},
        {".example.test", "a.example.test", "80", true, "leading dot: a name below"},
        {"*.example.test", "example.test", "80", false, "leading star-dot: not the name itself"},
        {"*.example.test", "a.example.test", "80", true, "leading star-dot: a name below"},
        {"Example.TEST", "a.example.test", "80", true, "upper-case entry"},
        {"example.test", "A.Example.Test", "80", true, "upper-case host"},
        {"  other.test ,\texample.test  ", "example.test", "80", true, "blanks around entries"},
        {"other.test,,example.test,", "example.test", "80", true, "empty entries skipped"},
        {".", "example.test", "80", false, "a lone dot names no domain"},
        {"*.", "example.test", "80", false, "a lone star-dot names no domain"},
        {"localhost", "localhost", "80", true, "a single-label name"},
    });
}

TEST(NoProxy, DomainWithPort) {
    expectRows({
        {"example.test:8080", "example.test", "8080", true, "port matches"},
        {"example.test:8080", "example.test", "80", false, "port differs"},
        {"example.test:8080", "a.example.test", "8080", true, "name below, port matches"},
        {".example.test:81", "a.example.test", "81", true, "leading dot with port"},
        {".example.test:81", "a.example.test", "80", false, "leading dot, port differs"},
        {"example.test:", "example.test", "80", false, "empty port: entry skipped"},
        {"example.test:x1", "example.test", "80", false, "non-numeric port: entry skipped"},
        {"example.test", "example.test", "12345", true, "no port in the entry: any port"},
    });
}

TEST(NoProxy, Addresses) {
    expectRows({
        {"192.0.2.10", "192.0.2.10", "81", true, "IPv4 address"},
        {"192.0.2.10", "192.0.2.11", "81", false, "another IPv4 address"},
        {"192.0.2.10:81", "192.0.2.10", "81", true, "IPv4 with matching port"},
        {"192.0.2.10:81", "192.0.2.10", "80", false, "IPv4 with another port"},
        {"2001:db8::1", "2001:db8::1", "80", true, "IPv6 address"},
        {"2001:DB8:0::1", "2001:db8::1", "80", true, "IPv6 written differently and in upper case"},
        {"2001:db8::1", "2001:db8::2", "80", false, "another IPv6 address"},
        {"[2001:db8::1]", "2001:db8::1", "80", true, "bracketed IPv6 without port"},
        {"[::1]:80", "::1", "80", true, "bracketed IPv6 with matching port"},
        {"[::1]:80", "::1", "8080", false, "bracketed IPv6 with another port"},
        {"::1:80", "::1", "80", false, "without brackets the port is part of the address"},
        {"::1:80", "::1:80", "443", true, "...which then matches on any port"},
        {"[::1]x", "::1", "80", false, "junk after the bracket: entry skipped"},
        {"[::1", "::1", "80", false, "unclosed bracket: entry skipped"},
        {"fe80::1", "fe80::1%eth0", "80", true, "a host's zone names no other address"},
        {"::ffff:192.0.2.10", "192.0.2.10", "80", true, "IPv4-mapped entry"},
        {"192.0.2.10", "::ffff:192.0.2.10", "80", true, "IPv4-mapped host"},
        {"192.0.2.10", "example.test", "80", false, "an address never matches a name"},
        {"10.0.0.1.example.test", "10.0.0.1", "80", false, "a name never matches an address"},
    });
}

TEST(NoProxy, Ranges) {
    expectRows({
        {"192.0.2.0/24", "192.0.2.0", "81", true, "v4 first address"},
        {"192.0.2.0/24", "192.0.2.255", "81", true, "v4 last address"},
        {"192.0.2.0/24", "192.0.3.0", "81", false, "v4 just above"},
        {"192.0.2.0/24", "192.0.1.255", "81", false, "v4 just below"},
        {"10.0.0.0/9", "10.127.255.255", "80", true, "v4 prefix off a byte boundary, inside"},
        {"10.0.0.0/9", "10.128.0.0", "80", false, "v4 prefix off a byte boundary, outside"},
        {"192.0.2.77/24", "192.0.2.1", "80", true, "host bits in the entry are ignored"},
        {"0.0.0.0/0", "203.0.113.9", "80", true, "v4 everything"},
        {"192.0.2.10/32", "192.0.2.10", "80", true, "v4 single address"},
        {"192.0.2.10/32", "192.0.2.11", "80", false, "v4 single address, neighbour"},
        {"192.0.2.0/33", "192.0.2.1", "80", false, "v4 prefix too long: entry skipped"},
        {"192.0.2.0/+8", "192.0.2.1", "80", false, "signed prefix: entry skipped"},
        {"192.0.2.0/", "192.0.2.1", "80", false, "empty prefix: entry skipped"},
        {"2001:db8::/32", "2001:db8:ffff:ffff::1", "80", true, "v6 inside"},
        {"2001:db8::/32", "2001:db9::", "80", false, "v6 just above"},
        {"2001:db8::/31", "2001:db9::1", "80", true, "v6 prefix off a byte boundary, inside"},
        {"2001:db8::/31", "2001:dba::", "80", false, "v6 prefix off a byte boundary, outside"},
        {"2001:db8::/129", "2001:db8::", "80", false, "v6 prefix too long: entry skipped"},
        {"::/0", "192.0.2.1", "80", false, "a v6 range holds no IPv4 address"},
        {"0.0.0.0/0", "2001:db8::1", "80", false, "a v4 range holds no IPv6 address"},
        {"192.0.2.0/24", "example.test", "80", false, "a range never matches a name"},
        {"example.test/24", "example.test", "80", false, "a name is no range"},
    });
}

TEST(NoProxy, LoopbackLiterals) {
    struct {
        const char* host;
        bool loopback;
    } rows[] = {
        {"127.0.0.1", true},       {"127.255.0.9", true}, {"::1", true},        {"::ffff:127.0.0.1", true},
        {"128.0.0.1", false},      {"::2", false},        {"localhost", false}, {"", false},
        {"0:0:0:0:0:0:0:1", true}, {"::1%lo", true},      {"::1%", false},      {"127.1", false},
    };
    for (const auto& r : rows) EXPECT_EQ(client::isLoopbackHost(r.host), r.loopback) << r.host;
}

}  // namespace
