/*
 * Checks how a parsed response head becomes a body plan: what kind of body follows, whether the
 * connection closes after it, whether the body is gunzipped, and which header fields remain. Each
 * table row sends its text through the real parser and then planResponseBody, so a parser fault
 * shows up here too. The helper plan() flattens the returned plan and the edited header set into
 * one string, and the row compares that string. Two plain tests at the end cover isInterim and a
 * header set built by hand, without the parser.
 */
#include "http/response_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using http::ResponseBodyKind;

// The head as the parser gives it; each row writes its fields as wire lines.
http::ResponseHead parse(const std::string& raw) {
    // Each call starts with its own state and hands over the whole head at once, so rows cannot
    // affect one another.
    http::ResponseHeadState state;
    const http::ResponseHeadResult r = http::parseResponseHead(state, raw);
    const auto* complete = std::get_if<http::ResponseComplete>(&r);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A head that
    // does not complete is recorded as a failure with its text, and an empty head is returned so
    // that the caller can go on.
    EXPECT_NE(complete, nullptr) << raw;
    return complete ? complete->head : http::ResponseHead{};
}

// "length 5 close gunzip | Name=v1|v2 Other=x", or "error: <description>".
std::string plan(const std::string& raw, std::string_view method, bool addedGzip) {
    // Not const: planResponseBody edits the header set in place, and the loop at the end prints
    // what it left there.
    http::ResponseHead head = parse(raw);
    const http::ResponseBodyPlan p = http::planResponseBody(head, method, addedGzip);
    // An error yields its text alone, so the error rows say nothing about the state of the header
    // set afterwards.
    if (!p.ok()) return "error: " + p.error;
    std::string out;
    switch (p.kind) {
        case ResponseBodyKind::None:
            out = "none";
            break;
        case ResponseBodyKind::Length:
            // The length is printed for this kind alone; with the other kinds a row does not check
            // p.length.
            out = "length " + std::to_string(p.length);
            break;
        case ResponseBodyKind::Chunked:
            out = "chunked";
            break;
        case ResponseBodyKind::UntilClose:
            out = "until-close";
            break;
    }
    if (p.close) out += " close";
    if (p.gunzip) out += " gunzip";
    // The bar is written even when no field is left, so an emptied set reads "chunked |" with
    // nothing after it.
    out += " |";
    for (const http::HeaderField& f : head.headers) {
        out += " " + std::string(f.name) + "=";
        // Values stored separately are joined by "|" without spaces, which keeps two fields apart
        // from one list: "br|gzip" is two values, "gzip, br" is a single one.
        for (size_t i = 0; i < f.values.size(); ++i) out += (i ? "|" : "") + std::string(f.values[i]);
    }
    return out;
}

// Rows are filled by position, so the order of these members must match the tables below.
struct Row {
    const char* name;
    std::string head;  // status line and fields; the final empty line is added
    const char* method;
    bool addedGzip;
    std::string expected;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Row. It makes
// gtest show the row's name instead of a dump of its bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class FramingTable : public ::testing::TestWithParam<Row> {};

TEST_P(FramingTable, PlanAndHeaderSetAfter) {
    const Row& row = GetParam();
    // A row's head already ends with the CRLF of its last line, so one more CRLF forms the empty
    // line that ends the head. For k11 alone the parser gets "HTTP/1.1 200 OK\r\n\r\n".
    EXPECT_EQ(plan(row.head + "\r\n", row.method, row.addedGzip), row.expected);
}

// Both status lines carry their own CRLF, so rows can append complete field lines directly.
const std::string k11 = "HTTP/1.1 200 OK\r\n";
const std::string k10 = "HTTP/1.0 200 OK\r\n";

// Repeated lengths are compared as text, so 5 and 05 conflict, while 5 and 5 merge into one value
// at the first one's place. A conflict is an error even when the length frames nothing, as with
// 304 or chunked. The syntax of a single value matters only when it frames the body: "x" fails for
// GET but passes through for HEAD. The top of the range is 2^63-1, ending in 807; the next number,
// ending in 808, is refused. Zero gives "none" without closing.
INSTANTIATE_TEST_SUITE_P(
    Length, FramingTable,
    ::testing::Values(
        Row{"length", k11 + "Content-Length: 5\r\n", "GET", false, "length 5 | Content-Length=5"},
        Row{"equal lengths become one", k11 + "Content-Length: 5\r\nX: 1\r\nContent-Length: 5\r\n", "GET",
            false, "length 5 | Content-Length=5 X=1"},
        Row{"largest length", k11 + "Content-Length: 9223372036854775807\r\n", "GET", false,
            "length 9223372036854775807 | Content-Length=9223372036854775807"},
        Row{"zero length has no body", k11 + "Content-Length: 0\r\n", "GET", false,
            "none | Content-Length=0"},
        Row{"no length: until close, which forbids reuse", k11 + "X: 1\r\n", "GET", false,
            "until-close close | X=1"},
        Row{"differing lengths", k11 + "Content-Length: 5\r\nContent-Length: 6\r\n", "GET", false,
            "error: conflicting Content-Length values \"5\" and \"6\""},
        Row{"lengths equal only as numbers", k11 + "Content-Length: 5\r\nContent-Length: 05\r\n", "GET",
            false, "error: conflicting Content-Length values \"5\" and \"05\""},
        Row{"differing lengths refused even where no body follows",
            "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\nContent-Length: 6\r\n", "GET", false,
            "error: conflicting Content-Length values \"5\" and \"6\""},
        Row{"differing lengths refused even when chunked",
            k11 + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\nContent-Length: 6\r\n", "GET", false,
            "error: conflicting Content-Length values \"5\" and \"6\""},
        Row{"signed length", k11 + "Content-Length: +5\r\n", "GET", false,
            "error: invalid Content-Length \"+5\""},
        Row{"empty length", k11 + "Content-Length:\r\n", "GET", false, "error: invalid Content-Length \"\""},
        Row{"list as a length", k11 + "Content-Length: 5, 5\r\n", "GET", false,
            "error: invalid Content-Length \"5, 5\""},
        Row{"length beyond 63 bits", k11 + "Content-Length: 9223372036854775808\r\n", "GET", false,
            "error: invalid Content-Length \"9223372036854775808\""},
        Row{"a bad length framing nothing is passed on: HEAD", k11 + "Content-Length: x\r\n", "HEAD", false,
            "none | Content-Length=x"}));

// On HTTP/1.1, chunked wins over Content-Length and takes it out of the set. On HTTP/1.0,
// Transfer-Encoding is dropped before its value matters, so even "gzip" is no error there, and
// with no length the body runs until close. Trailer is checked only for a chunked body: its list
// is split at commas, empty entries are skipped, case is ignored, and the error gives the
// canonical name, so ",trailer ," reports "Trailer". For HEAD, Transfer-Encoding goes but
// Content-Length stays.
INSTANTIATE_TEST_SUITE_P(
    TransferEncoding, FramingTable,
    ::testing::Values(
        Row{"chunked takes out Transfer-Encoding, Content-Length and Trailer",
            k11 + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\nTrailer: X-Sum, Expires\r\nX: 1\r\n",
            "GET", false, "chunked | X=1"},
        Row{"chunked in any case", k11 + "Transfer-Encoding: ChUnKeD\r\n", "GET", false, "chunked |"},
        Row{"two codings", k11 + "Transfer-Encoding: gzip, chunked\r\n", "GET", false,
            "error: unsupported transfer encoding \"gzip, chunked\""},
        Row{"other coding", k11 + "Transfer-Encoding: gzip\r\n", "GET", false,
            "error: unsupported transfer encoding \"gzip\""},
        Row{"empty coding", k11 + "Transfer-Encoding:\r\n", "GET", false,
            "error: unsupported transfer encoding \"\""},
        Row{"chunked twice", k11 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "GET",
            false, "error: more than one transfer encoding: \"chunked\" \"chunked\""},
        Row{"HTTP/1.0 ignores and drops Transfer-Encoding, the length frames",
            k10 + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\nConnection: keep-alive\r\n", "GET",
            false, "length 3 | Content-Length=3 Connection=keep-alive"},
        Row{"HTTP/1.0 ignores even a bad coding", k10 + "Transfer-Encoding: gzip\r\n", "GET", false,
            "until-close close |"},
        Row{"Trailer naming Content-Length",
            k11 + "Transfer-Encoding: chunked\r\nTrailer: X, content-length\r\n", "GET", false,
            "error: invalid trailer field \"Content-Length\""},
        Row{"Trailer naming Transfer-Encoding",
            k11 + "Transfer-Encoding: chunked\r\nTrailer: X\r\nTrailer: Transfer-Encoding\r\n", "GET", false,
            "error: invalid trailer field \"Transfer-Encoding\""},
        Row{"Trailer naming Trailer", k11 + "Transfer-Encoding: chunked\r\nTrailer: ,trailer ,\r\n", "GET",
            false, "error: invalid trailer field \"Trailer\""},
        Row{"Trailer stays when the body is not chunked",
            k11 + "Content-Length: 2\r\nTrailer: Content-Length\r\n", "GET", false,
            "length 2 | Content-Length=2 Trailer=Content-Length"},
        Row{"chunked answer to HEAD: no body, Content-Length kept",
            k11 + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n", "HEAD", false,
            "none | Content-Length=7"}));

INSTANTIATE_TEST_SUITE_P(
    Connection, FramingTable,
    ::testing::Values(
        Row{"HTTP/1.1 persists", k11 + "Connection: keep-alive\r\nContent-Length: 1\r\n", "GET", false,
            "length 1 | Connection=keep-alive Content-Length=1"},
        Row{"HTTP/1.1 close anywhere drops the whole Connection header",
            k11 + "Connection: foo\r\nContent-Length: 1\r\nConnection: bar, CLOSE\r\n", "GET", false,
            "length 1 close | Content-Length=1"},
        Row{"HTTP/1.0 closes by default", k10 + "Content-Length: 1\r\n", "GET", false,
            "length 1 close | Content-Length=1"},
        Row{"HTTP/1.0 keep-alive persists and keeps the header",
            k10 + "Connection: Keep-Alive\r\nContent-Length: 1\r\n", "GET", false,
            "length 1 | Connection=Keep-Alive Content-Length=1"},
        Row{"HTTP/1.0 close keeps the header too", k10 + "Connection: close\r\nContent-Length: 1\r\n", "GET",
            false, "length 1 close | Connection=close Content-Length=1"},
        Row{"HTTP/1.0 keep-alive in a later value", k10 + "Connection: x\r\nConnection: keep-alive\r\n",
            "HEAD", false, "none | Connection=x|keep-alive"},
        Row{"101 ends HTTP on the connection", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n",
            "GET", false, "none close | Upgrade=websocket"}));

// HEAD and the codes 1xx, 204 and 304 have no body whatever the fields say, and their lengths are
// passed on. A missing length forces no close here, as there is nothing to read until the end.
// Code 099 parses as 99, below the 1xx range, so with no length it falls through to until-close.
INSTANTIATE_TEST_SUITE_P(
    NoBody, FramingTable,
    ::testing::Values(
        Row{"HEAD", k11 + "Content-Length: 100\r\n", "HEAD", false, "none | Content-Length=100"},
        Row{"HEAD without a length does not close", k11, "HEAD", false, "none |"},
        Row{"100", "HTTP/1.1 100 Continue\r\n", "POST", false, "none |"},
        Row{"103 with links", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n", "GET", false,
            "none | Link=</s.css>"},
        Row{"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n", "DELETE", false,
            "none | Content-Length=9"},
        Row{"304 chunked", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n", "GET", false,
            "none |"},
        Row{"205 has a body like any other", "HTTP/1.1 205 Reset Content\r\nContent-Length: 2\r\n", "GET",
            false, "length 2 | Content-Length=2"},
        Row{"a code below 100 has a body", "HTTP/1.1 099 Odd\r\n", "GET", false, "until-close close |"}));

INSTANTIATE_TEST_SUITE_P(
    Pragma, FramingTable,
    ::testing::Values(Row{"no-cache adds Cache-Control", k11 + "Pragma: no-cache\r\nContent-Length: 0\r\n",
                          "GET", false, "none | Pragma=no-cache Content-Length=0 Cache-Control=no-cache"},
                      Row{"only exactly no-cache", k11 + "Pragma: No-Cache\r\nContent-Length: 0\r\n", "GET",
                          false, "none | Pragma=No-Cache Content-Length=0"},
                      Row{"only the first value",
                          k11 + "Pragma: x\r\nPragma: no-cache\r\nContent-Length: 0\r\n", "GET", false,
                          "none | Pragma=x|no-cache Content-Length=0"},
                      Row{"an existing Cache-Control is kept",
                          k11 + "Cache-Control: max-age=5\r\nPragma: no-cache\r\nContent-Length: 0\r\n",
                          "GET", false, "none | Cache-Control=max-age=5 Pragma=no-cache Content-Length=0"}));

// Decoding needs three things together: addedGzip set, a body to read, and a first
// Content-Encoding equal to gzip in any case. The plan still says length 20, since that counts the
// compressed bytes to read from the connection, but the Content-Length field goes because it would
// be wrong for the decoded body. When one condition fails, both fields stay as received.
INSTANTIATE_TEST_SUITE_P(
    Gzip, FramingTable,
    ::testing::Values(
        Row{"decoded: Content-Encoding and Content-Length go",
            k11 + "Content-Encoding: gzip\r\nContent-Length: 20\r\nContent-Type: text/plain\r\n", "GET", true,
            "length 20 gunzip | Content-Type=text/plain"},
        Row{"any case, chunked", k11 + "Transfer-Encoding: chunked\r\nContent-Encoding: GZip\r\n", "GET",
            true, "chunked gunzip |"},
        Row{"until close", k11 + "Content-Encoding: gzip\r\n", "GET", true, "until-close close gunzip |"},
        Row{"the client asked for gzip itself: passed on untouched",
            k11 + "Content-Encoding: gzip\r\nContent-Length: 20\r\n", "GET", false,
            "length 20 | Content-Encoding=gzip Content-Length=20"},
        Row{"only the first Content-Encoding counts",
            k11 + "Content-Encoding: br\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n", "GET", true,
            "length 20 | Content-Encoding=br|gzip Content-Length=20"},
        Row{"a list is not gzip", k11 + "Content-Encoding: gzip, br\r\nContent-Length: 20\r\n", "GET", true,
            "length 20 | Content-Encoding=gzip, br Content-Length=20"},
        Row{"no body, nothing decoded: zero length", k11 + "Content-Encoding: gzip\r\nContent-Length: 0\r\n",
            "GET", true, "none | Content-Encoding=gzip Content-Length=0"},
        Row{"no body, nothing decoded: 304", "HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\n", "GET",
            true, "none | Content-Encoding=gzip"},
        Row{"no body, nothing decoded: HEAD", k11 + "Content-Encoding: gzip\r\nContent-Length: 20\r\n",
            "HEAD", true, "none | Content-Encoding=gzip Content-Length=20"}));

TEST(ResponseFraming, InterimCodes) {
    // The range is 100 to 199 without 101, which is a final answer because the connection leaves
    // HTTP after it. The numbers 99 and 200 test the edges, and printing the code tells which turn
    // of the loop failed.
    for (int code : {100, 102, 103, 150, 199}) EXPECT_TRUE(http::isInterim(code)) << code;
    for (int code : {99, 101, 200, 204, 0}) EXPECT_FALSE(http::isInterim(code)) << code;
}

// Values that reach the framing untrimmed, as a caller that builds the set itself may hand them over.
TEST(ResponseFraming, LengthsCompareTrimmed) {
    http::ResponseHead head;
    // The two values differ as text, yet both are "7" once the blanks around them are cut, so they
    // agree and no conflict is reported.
    head.headers.add("Content-Length", " 7");
    head.headers.add("Content-Length", "7\t");
    const http::ResponseBodyPlan p = http::planResponseBody(head, "GET", false);
    // ASSERT ends the test here, since the kind and length checked below have no meaning in a
    // failed plan.
    ASSERT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(p.kind, ResponseBodyKind::Length);
    EXPECT_EQ(p.length, 7);
    // The stored field is rewritten too: two untrimmed values become a single trimmed one. The
    // dereference relies on Content-Length still being in the set, which holds for a plan framed
    // by length without gunzip.
    EXPECT_EQ(*head.headers.values("Content-Length"), std::vector<std::string>{"7"});
}

}  // namespace
