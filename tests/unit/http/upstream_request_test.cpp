/*
 * Checks the head of the request sent to the upstream, byte by byte, and the decisions that fill
 * it in. Small helpers build a header set, place it in an OutgoingHead with a fixed target and
 * host, and render that head to a string. The head tests change a few fields and compare the whole
 * text, so line order and the closing blank line count too. The decision tests call the functions
 * directly: for gzip, body methods, the proxy target, the Host value and proxy credentials.
 */
#include "http/upstream_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Renders into an empty string, so a comparison sees the complete head and nothing else.
std::string written(const http::OutgoingHead& head) {
    std::string out;
    http::writeRequestHead(head, out);
    return out;
}

using Framing = http::OutgoingHead::Framing;

// Adds the fields one by one in the order given, repeated names included; several tests depend on
// which value of a name came first.
http::HeaderSet headerSet(const std::vector<std::pair<const char*, const char*>>& fields) {
    http::HeaderSet h;
    for (const auto& [name, value] : fields) h.add(name, value);
    return h;
}

// The head keeps only a pointer to the headers, so the set passed in must outlive every use of the
// head. A head stored from get(headerSet({})) would point at a destroyed temporary.
http::OutgoingHead get(const http::HeaderSet& headers) {
    http::OutgoingHead head;
    head.method = "GET";
    head.requestTarget = "/status?x=1";
    head.host = "192.0.2.10";
    head.headers = &headers;
    return head;
}

// The forwarded GET of a client that sent X-B, Accept and X-A and no User-Agent: the lines in the
// fixed order, the client's sorted, the transport's gzip request last.
TEST(UpstreamRequestHead, TypicalForwardedGet) {
    const http::HeaderSet headers = headerSet({{"X-B", "b"}, {"Accept", "*/*"}, {"X-A", "a"}});
    http::OutgoingHead head = get(headers);
    // The writer does not decide on gzip itself but follows this flag. It is true here because the
    // method is GET and the client sent neither Accept-Encoding nor Range.
    head.addAcceptEncodingGzip = http::shouldAddGzip(headers, head.method);
    EXPECT_EQ(written(head),
              "GET /status?x=1 HTTP/1.1\r\n"
              "Host: 192.0.2.10\r\n"
              "User-Agent: brevlo-proxy-ostrel/1.0\r\n"
              "Accept: */*\r\n"
              "X-A: a\r\n"
              "X-B: b\r\n"
              "Accept-Encoding: gzip\r\n"
              "\r\n");
}

// Three outcomes are told apart by the first value, whatever the case of its name: no field gives
// the default, an empty value suppresses the line, and anything else is cleaned and sent.
// Emptiness is judged before trimming, so a value of two blanks still gives a line. In the curl
// case CR and LF each become a space, which leaves two blanks before "X-Evil" and keeps it inside
// the value.
TEST(UpstreamRequestHead, UserAgent) {
    struct Case {
        const char* name;
        http::HeaderSet headers;
        std::string line;  // the User-Agent line, or "" for none
    } cases[] = {
        {"absent: the default", headerSet({}), "User-Agent: brevlo-proxy-ostrel/1.0\r\n"},
        {"empty first value: no line at all", headerSet({{"User-Agent", ""}, {"User-Agent", "later"}}), ""},
        {"only the first of several", headerSet({{"user-agent", "first/1"}, {"User-Agent", "second/2"}}),
         "User-Agent: first/1\r\n"},
        {"line breaks become spaces, blanks trimmed", headerSet({{"User-Agent", " \tcurl/8\r\nX-Evil: 1\n"}}),
         "User-Agent: curl/8  X-Evil: 1\r\n"},
        {"blanks only: a line with nothing after it", headerSet({{"User-Agent", "  "}}), "User-Agent: \r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(written(get(c.headers)),
                  "GET /status?x=1 HTTP/1.1\r\nHost: 192.0.2.10\r\n" + c.line + "\r\n")
            << c.name;
    }
}

TEST(UpstreamRequestHead, FramingLineComesFromTheTransportOnly) {
    // The client's own framing fields and Trailer never reach the upstream, whatever framing is chosen.
    const http::HeaderSet headers = headerSet({{"Content-Length", "5"},
                                               {"Transfer-Encoding", "chunked"},
                                               {"Trailer", "X-Sum"},
                                               {"Host", "client.example"},
                                               {"User-Agent", "ua"},
                                               {"Z", "z"}});
    // None and Raw both leave the framing line out, so the head alone does not tell them apart.
    const std::pair<Framing, std::string> cases[] = {
        {Framing::None, ""},
        {Framing::ContentLengthZero, "Content-Length: 0\r\n"},
        {Framing::Chunked, "Transfer-Encoding: chunked\r\n"},
        {Framing::Raw, ""},
    };
    for (const auto& [framing, line] : cases) {
        // A fresh head for each case, so no framing carries over from the one before.
        http::OutgoingHead head = get(headers);
        head.method = "POST";
        head.framing = framing;
        // The framing line stands between User-Agent and the copied fields, here only Z.
        EXPECT_EQ(written(head), "POST /status?x=1 HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: ua\r\n" +
                                     line + "Z: z\r\n\r\n")
            << line;
    }
}

// Copied fields are grouped by name without regard to case and written in sorted order, while
// values of one name keep the order they were added in: "x-token" and "X-Token" become two X-Token
// lines, t1 before t2. A name with a space or a non-ASCII letter drops the whole field. CR and LF
// in a value become two spaces, so "Injected: yes" cannot start a line of its own. Connection is
// copied like any other field; the writer does not remove it.
TEST(UpstreamRequestHead, CopiedFieldsAreCleanedAndBadNamesDropped) {
    const http::HeaderSet headers = headerSet({{"x-token", " t1 "},
                                               {"Accept", "a"},
                                               {"X-Token", "t2\r\nInjected: yes"},
                                               {"Bad Name", "1"},
                                               {"Bäd", "2"},
                                               {"Cookie", "c=1"},
                                               {"Connection", "keep-alive"}});
    EXPECT_EQ(written(get(headers)),
              "GET /status?x=1 HTTP/1.1\r\n"
              "Host: 192.0.2.10\r\n"
              "User-Agent: brevlo-proxy-ostrel/1.0\r\n"
              "Accept: a\r\n"
              "Connection: keep-alive\r\n"
              "Cookie: c=1\r\n"
              "X-Token: t1\r\n"
              "X-Token: t2  Injected: yes\r\n"
              "\r\n");
}

// Through a proxy: the absolute URL as target, the client's own Accept-Encoding and Proxy-Authorization
// copied in their sorted place, and the transport's additions after every copied field, in name order.
TEST(UpstreamRequestHead, TransportAdditionsComeLastInNameOrder) {
    const http::HeaderSet headers =
        headerSet({{"Zz", "last copied"}, {"Proxy-Authorization", "Bearer client"}, {"Accept-Encoding", ""}});
    // The additions do not replace the client's fields of the same name, so Accept-Encoding and
    // Proxy-Authorization each appear twice in the expected text.
    http::OutgoingHead head = get(headers);
    head.requestTarget = "http://192.0.2.10/status?x=1";
    head.addAcceptEncodingGzip = true;
    // The line break in the password is encoded with the rest: the five bytes of "u:p\r\n" become
    // "dTpwDQo=", so no raw CR or LF reaches the head.
    head.proxyAuthorization = http::basicProxyAuthorization("u", "p\r\n");
    head.framing = Framing::Chunked;
    EXPECT_EQ(written(head),
              "GET http://192.0.2.10/status?x=1 HTTP/1.1\r\n"
              "Host: 192.0.2.10\r\n"
              "User-Agent: brevlo-proxy-ostrel/1.0\r\n"
              "Transfer-Encoding: chunked\r\n"
              "Accept-Encoding: \r\n"
              "Proxy-Authorization: Bearer client\r\n"
              "Zz: last copied\r\n"
              "Accept-Encoding: gzip\r\n"
              "Proxy-Authorization: Basic dTpwDQo=\r\n"
              "\r\n");

    head.addAcceptEncodingGzip = false;
    // A value set directly, without the encoder, is still cleaned by the writer, each of CR and LF
    // turning into a space.
    head.proxyAuthorization = "Basic x\r\nInjected: 1";
    // A null pointer stands for no client fields: the default User-Agent is still written, and so
    // is the chunked framing left from above.
    head.headers = nullptr;
    EXPECT_EQ(written(head),
              "GET http://192.0.2.10/status?x=1 HTTP/1.1\r\n"
              "Host: 192.0.2.10\r\n"
              "User-Agent: brevlo-proxy-ostrel/1.0\r\n"
              "Transfer-Encoding: chunked\r\n"
              "Proxy-Authorization: Basic x  Injected: 1\r\n"
              "\r\n");
}

// Only the first value of Accept-Encoding counts, and an empty one is treated as if the field were
// absent, so "" followed by "br" still allows gzip. An empty Range is likewise ignored, while
// "bytes=0-9" prevents the addition.
TEST(UpstreamRequestDecisions, ShouldAddGzip) {
    struct Case {
        const char* name;
        http::HeaderSet headers;
        const char* method;
        bool add;
    } cases[] = {
        {"nothing said", headerSet({{"Accept", "*/*"}}), "GET", true},
        {"any method but HEAD", headerSet({}), "POST", true},
        {"HEAD", headerSet({}), "HEAD", false},
        {"client's own Accept-Encoding", headerSet({{"Accept-Encoding", "gzip"}}), "GET", false},
        {"client asks for identity", headerSet({{"Accept-Encoding", "identity"}}), "GET", false},
        {"client's first Accept-Encoding empty",
         headerSet({{"Accept-Encoding", ""}, {"Accept-Encoding", "br"}}), "GET", true},
        {"Range", headerSet({{"Range", "bytes=0-9"}}), "GET", false},
        {"empty Range", headerSet({{"Range", ""}}), "GET", true},
    };
    for (const Case& c : cases) EXPECT_EQ(http::shouldAddGzip(c.headers, c.method), c.add) << c.name;
}

// The two predicates are not opposites. No method here satisfies both, and the last group, with
// CONNECT and the empty string in it, satisfies neither, so one cannot be replaced by the negation
// of the other.
TEST(UpstreamRequestDecisions, BodyMethods) {
    for (const char* m : {"GET", "HEAD", "DELETE", "OPTIONS", "PROPFIND", "SEARCH"}) {
        EXPECT_TRUE(http::methodUsuallyLacksBody(m)) << m;
        EXPECT_FALSE(http::needsZeroLength(m)) << m;
    }
    for (const char* m : {"POST", "PUT", "PATCH"}) {
        EXPECT_TRUE(http::needsZeroLength(m)) << m;
        EXPECT_FALSE(http::methodUsuallyLacksBody(m)) << m;
    }
    // Methods are case-sensitive: "get" is some other method.
    for (const char* m : {"get", "post", "CONNECT", "TRACE", "MKCOL", ""}) {
        EXPECT_FALSE(http::methodUsuallyLacksBody(m)) << m;
        EXPECT_FALSE(http::needsZeroLength(m)) << m;
    }
}

// An http proxy is asked for the Host as written on the wire, on the configured port.
TEST(UpstreamRequestDecisions, ProxyRequestTarget) {
    // The port comes only from the second argument: "h.test:8080" with "81" loses its 8080 and
    // becomes "h.test:81", and with "80" or "" no port is written. Several colons without brackets
    // mean an IPv6 literal and not a port, so "::1" becomes "[::1]". The path and query follow
    // unchanged.
    struct Case {
        const char* wireHost;  // as cleanHost() gives it
        const char* port;
        const char* target;
    } cases[] = {
        {"192.0.2.10", "81", "http://192.0.2.10:81/a?x=1"},
        {"192.0.2.10", "80", "http://192.0.2.10/a?x=1"},  // the default port is left out
        {"192.0.2.10", "", "http://192.0.2.10/a?x=1"},    //
        {"xn--bcher-kva.test", "8081", "http://xn--bcher-kva.test:8081/a?x=1"},
        {"[fe80::1]", "8081", "http://[fe80::1]:8081/a?x=1"},
        {"[fe80::1]", "80", "http://[fe80::1]/a?x=1"},
        {"::1", "81", "http://[::1]:81/a?x=1"},  // a bare IPv6 literal gets its brackets
        // A port in the Host itself gives way to the configured one.
        {"h.test:8080", "81", "http://h.test:81/a?x=1"},
        {"[::1]:8080", "81", "http://[::1]:81/a?x=1"},
        {":81", "81", "http://:81/a?x=1"},  // an empty configured host
    };
    for (const Case& c : cases) {
        EXPECT_EQ(http::proxyRequestTarget(c.wireHost, c.port, "/a?x=1"), c.target)
            << c.wireHost << " " << c.port;
    }
}

// The URL's host is used only when the request's is empty. The chosen one has non-ASCII labels
// converted to their "xn--" form and an IPv6 zone removed, so "[fe80::1%eth0]:8080" gives
// "[fe80::1]:8080", and is then checked for bytes a Host may not hold. The literal with 0xFC is
// split because the "c" after it would be read as another hex digit.
TEST(UpstreamRequestDecisions, CleanHost) {
    struct Case {
        const char* requestHost;
        const char* urlHost;
        const char* value;
        bool valid;
    } cases[] = {
        {"192.0.2.10", "192.0.2.10:81", "192.0.2.10", true},  // the request's Host wins, port and all
        {"", "192.0.2.10:81", "192.0.2.10:81", true},         // else the URL's host and port
        {"", ":80", ":80", true},                             // an empty configured host
        {"", "", "", true},
        {"bücher.example", "", "xn--bcher-kva.example", true},
        {"bücher.example:8080", "", "xn--bcher-kva.example:8080", true},
        {"", "пример.рф:81", "xn--e1afmkfd.xn--p1ai:81", true},
        {"b\xfc"
         "cher.example",
         "", "", false},  // not UTF-8: stays as it is, which no Host may hold
        {"[fe80::1%25eth0]", "", "[fe80::1]", true},
        {"[fe80::1%eth0]:8080", "", "[fe80::1]:8080", true},
        {"", "[fe80::1%eth0]:80", "[fe80::1]:80", true},
        {"[::1]:80", "", "[::1]:80", true},
        {"a!$&'()*+,-.:;=_~z", "", "a!$&'()*+,-.:;=_~z", true},
        {"bad host", "", "", false},
        {"h/path", "", "", false},
        {"h\r\nX-Injected: 1", "", "", false},
        {"h@user", "", "", false},
        {"h\"", "", "", false},
        {"b\xc3\xbc cher.example", "", "", false},  // converted, but the space remains
    };
    for (const Case& c : cases) {
        const http::HostValue h = http::cleanHost(c.requestHost, c.urlHost);
        EXPECT_EQ(h.value, c.value) << c.requestHost << " | " << c.urlHost;
        // The flag has to be checked separately: a refused host gives an empty value, but so does
        // the row with both inputs empty, which is valid.
        EXPECT_EQ(h.valid, c.valid) << c.requestHost << " | " << c.urlHost;
    }
}

TEST(UpstreamRequestDecisions, BasicProxyAuthorization) {
    // RFC 7617 section 2's example, then every padding length.
    EXPECT_EQ(http::basicProxyAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // Even without a name and password the colon between them is encoded, so the input is one byte
    // long and needs two padding signs; "a:" needs one and "ab:" none.
    EXPECT_EQ(http::basicProxyAuthorization("", ""), "Basic Og==");
    EXPECT_EQ(http::basicProxyAuthorization("a", ""), "Basic YTo=");
    EXPECT_EQ(http::basicProxyAuthorization("ab", ""), "Basic YWI6");
    // The name's UTF-8 bytes are encoded as they are, and a colon in the password is not escaped.
    EXPECT_EQ(http::basicProxyAuthorization("us\xc3\xa9r", "p:w@"), "Basic dXPDqXI6cDp3QA==");
}

}  // namespace
