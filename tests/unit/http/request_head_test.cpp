/*
 * Feeds raw request heads to parseRequestHead and compares the whole outcome, written by describe
 * as one line, with the text a table row states. The tables go through expectGround, which feeds
 * the same bytes in many different portions, with a fresh RequestHeadState for each run, and
 * demands the same text every time. Separate tests cover the size limit, the cost of a slow
 * arrival and the exact bytes of rejectionResponse. A new part of the outcome must also be written
 * by describe, or no row will notice it.
 */
#include "http/request_head.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace {

using http::BodyFraming;
using http::Complete;
using http::NeedMore;
using http::Reject;
using http::RejectKind;
using http::RequestHeadResult;
using http::RequestHeadState;

std::string kindName(RejectKind k) {
    switch (k) {
        case RejectKind::TooLarge:
            return "TooLarge";
        case RejectKind::UnsupportedTransferEncoding:
            return "UnsupportedTransferEncoding";
        case RejectKind::MissingHost:
            return "MissingHost";
        case RejectKind::MalformedHost:
            return "MalformedHost";
        case RejectKind::InvalidHeaderName:
            return "InvalidHeaderName";
        case RejectKind::InvalidHeaderValue:
            return "InvalidHeaderValue";
        case RejectKind::UnsupportedVersion:
            return "UnsupportedVersion";
        case RejectKind::Malformed:
            return "Malformed";
    }
    return "?";
}

// One line that shows every part of an outcome, so a table row can state all of it at once:
// "all" when the head took every input byte, else "consumed=N"; then method, target, version, the
// held-apart Host and Transfer-Encoding, Content-Length, framing, flags, and the header set in order.
std::string describe(const RequestHeadResult& r, size_t inputSize) {
    if (std::holds_alternative<NeedMore>(r)) return "need more";
    if (const auto* rej = std::get_if<Reject>(&r)) return "reject " + kindName(rej->kind);
    // std::get throws if the result is not Complete, so an alternative added to RequestHeadResult
    // needs its own return above.
    const Complete& c = std::get<Complete>(r);
    const http::RequestHead& h = c.head;
    // inputSize is the length of the whole raw text, even when the head was complete after a
    // prefix. The row with "hello" after the head thus gives consumed=48 for every split: 18 + 9 +
    // 19 bytes of lines and 2 for the empty line, with the body and the next request left over.
    std::string out = c.consumed == inputSize ? "all" : "consumed=" + std::to_string(c.consumed);
    out += " " + h.method + " " + h.target + " " + std::to_string(h.versionMajor) + "." +
           std::to_string(h.versionMinor) + " host=" + h.host;
    // The first value brings the label and later ones a '|', so an empty list prints nothing. Host
    // differs: an absent and an empty one both print "host=".
    for (size_t i = 0; i < h.transferEncoding.size(); ++i) out += (i ? "|" : " te=") + h.transferEncoding[i];
    // Printed whenever the optional holds a number, also 0, so "Content-Length: 0" shows as "cl=0
    // none" and stays apart from a request without the field.
    if (h.contentLength) out += " cl=" + std::to_string(*h.contentLength);
    out += h.framing == BodyFraming::None     ? " none"
           : h.framing == BodyFraming::Length ? " length"
                                              : " chunked";
    if (h.closeRequested) out += " close";
    if (h.keepAliveRequested) out += " keep-alive";
    if (h.expectContinue) out += " continue";
    if (h.expectOther) out += " expect-other";
    if (h.http2Preface) out += " preface";
    // Fields come in the order in which their names first appeared, each with all its values:
    // x-token, ACCEPT, accept, X-Token in the input gives "X-Token=1|2 Accept=a|b". A field with
    // one empty value still prints its name, as in "Y=".
    for (const http::HeaderField& f : h.headers) {
        out += " " + std::string(f.name) + "=";
        for (size_t i = 0; i < f.values.size(); ++i) out += (i ? "|" : "") + std::string(f.values[i]);
    }
    return out;
}

// A connection's view: the first `split` bytes arrive, then the rest. The first call may already
// decide (a complete head or a fault early on); otherwise the second call must.
std::string parseInTwo(std::string_view raw, size_t split, size_t limit) {
    RequestHeadState state(limit);
    RequestHeadResult r = http::parseRequestHead(state, raw.substr(0, split));
    // The second call gets all of raw and not just the rest, since the state carries over how far
    // the first call got in the same input. An outcome already decided is kept, because the head
    // may have ended, or failed, before the split.
    if (std::holds_alternative<NeedMore>(r)) r = http::parseRequestHead(state, raw);
    return describe(r, raw.size());
}

std::string parseBytewise(std::string_view raw, size_t limit) {
    RequestHeadState state(limit);
    RequestHeadResult r = NeedMore{};
    // r starts as NeedMore so that the loop is entered, and the loop stops at the first prefix
    // that decides. If none does, the result stays "need more".
    for (size_t n = 1; n <= raw.size() && std::holds_alternative<NeedMore>(r); ++n) {
        r = http::parseRequestHead(state, raw.substr(0, n));
    }
    return describe(r, raw.size());
}

// Whole, split at every byte boundary, and one byte at a time: the outcome must not change.
void expectGround(std::string_view raw, const std::string& expected,
                  size_t limit = http::kMaxRequestHeadBytes) {
    // Both ends are included: split 0 makes an empty first call followed by the whole text, and
    // split raw.size() gives everything to the first call. A text of 34 bytes is parsed 35 times
    // here. A failed ASSERT_EQ leaves only this function, so the calling test goes on with its
    // next case.
    for (size_t split = 0; split <= raw.size(); ++split) {
        ASSERT_EQ(parseInTwo(raw, split, limit), expected) << "split after " << split << " bytes";
    }
    ASSERT_EQ(parseBytewise(raw, limit), expected) << "one byte at a time";
}

struct Row {
    const char* name;
    std::string raw;
    std::string expected;
};

// GoogleTest finds this overload through Row's namespace, so it must stay in the same one;
// messages then show the row's name and not its contents.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class RequestHeadTable : public ::testing::TestWithParam<Row> {};

TEST_P(RequestHeadTable, SameOutcomeHoweverTheBytesArrive) {
    expectGround(GetParam().raw, GetParam().expected);
}

// Stops after the Host line, without the empty line that ends a head. Rows append their fields and
// then "\r\n", and since the request line and Host are good, a refusal comes from what the row
// added.
const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n";

INSTANTIATE_TEST_SUITE_P(
    Accepted, RequestHeadTable,
    ::testing::Values(
        Row{"minimal", kGet + "\r\n", "all GET / 1.1 host=h none"},
        Row{"names canonical, values of one name together in order",
            "GET /a?b=1 HTTP/1.1\r\nhost: h\r\nx-token: 1\r\nACCEPT: a\r\naccept: b\r\nX-Token: 2\r\n\r\n",
            "all GET /a?b=1 1.1 host=h none X-Token=1|2 Accept=a|b"},
        Row{"bare LF line ends, mixed with CRLF", "GET / HTTP/1.1\nHost: h\r\nA: 1\n\r\n",
            "all GET / 1.1 host=h none A=1"},
        Row{"leading empty lines skipped", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\n",
            "all GET / 1.1 host=h none"},
        Row{"body and next request left unconsumed",
            "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n",
            "consumed=48 POST /p 1.1 host=h cl=5 length Content-Length=5"},
        Row{"values trimmed of blanks, inner ones kept; empty and non-ASCII values",
            kGet + "X: \t a  b \t\r\nY:\r\nZ: caf\xc3\xa9\r\n\r\n",
            "all GET / 1.1 host=h none X=a  b Y= Z=caf\xc3\xa9"},
        Row{"any token method, case kept; absolute, asterisk and escaped targets",
            "m3-th.od http://u@a.example:8080/p%20q?x=%zz#f HTTP/1.1\r\nHost: h\r\n\r\n",
            "all m3-th.od http://u@a.example:8080/p%20q?x=%zz#f 1.1 host=h none"},
        Row{"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "all OPTIONS * 1.1 host=h none"},
        Row{"CONNECT may omit Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
            "all CONNECT example.com:443 1.1 host= none"},
        Row{"empty Host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "all GET / 1.1 host= none"},
        Row{"IPv6 literal Host with port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
            "all GET / 1.1 host=[::1]:8080 none"},
        Row{"HTTP/1.0 may omit Host and closes by default", "GET / HTTP/1.0\r\n\r\n",
            "all GET / 1.0 host= none close"},
        Row{"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
            "all GET / 1.0 host= none keep-alive Connection=Keep-Alive"},
        Row{"HTTP/1.0 close wins over keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
            "all GET / 1.0 host= none close Connection=keep-alive, close"},
        Row{"HTTP/1.1 close token anywhere in the Connection lists",
            kGet + "Connection: foo\r\nConnection: bar , CLOSE\r\n\r\n",
            "all GET / 1.1 host=h none close Connection=foo|bar , CLOSE"},
        Row{"HTTP/1.1 persists without close", kGet + "Connection: keep-alive\r\n\r\n",
            "all GET / 1.1 host=h none Connection=keep-alive"},
        Row{"HTTP/1.2 is served as 1.x", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "all GET / 1.2 host=h none"},
        Row{"Host and Transfer-Encoding held apart; chunked drops Content-Length, even a bad one",
            "POST / HTTP/1.1\r\nHost: h:8080\r\nTransfer-Encoding: Chunked\r\nContent-Length: x\r\nX: "
            "y\r\n\r\n",
            "all POST / 1.1 host=h:8080 te=Chunked chunked X=y"},
        Row{"Host and Transfer-Encoding known in any case; longer names are ordinary fields",
            "POST / HTTP/1.1\r\nhOST: h\r\ntRANSFER-eNCODING: chunked\r\nhosts: x\r\n"
            "Transfer-Encodings: y\r\n\r\n",
            "all POST / 1.1 host=h te=chunked chunked Hosts=x Transfer-Encodings=y"},
        Row{"equal Content-Length values collapse", kGet + "Content-Length: 5\r\ncontent-length:  5 \r\n\r\n",
            "all GET / 1.1 host=h cl=5 length Content-Length=5"},
        Row{"Content-Length 0 declares no body", kGet + "Content-Length: 0\r\n\r\n",
            "all GET / 1.1 host=h cl=0 none Content-Length=0"},
        Row{"largest Content-Length, leading zeros", kGet + "Content-Length: 09223372036854775807\r\n\r\n",
            "all GET / 1.1 host=h cl=9223372036854775807 length Content-Length=09223372036854775807"},
        Row{"HTTP/1.0 ignores Transfer-Encoding",
            "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
            "all POST / 1.0 host= te=gzip cl=3 length close Content-Length=3"},
        Row{"Pragma no-cache adds Cache-Control", kGet + "Pragma: no-cache\r\n\r\n",
            "all GET / 1.1 host=h none Pragma=no-cache Cache-Control=no-cache"},
        Row{"Pragma rule needs exactly no-cache as first value", kGet + "Pragma: No-Cache\r\nX: 1\r\n\r\n",
            "all GET / 1.1 host=h none Pragma=No-Cache X=1"},
        Row{"Pragma rule looks at the first value only", kGet + "Pragma: x\r\nPragma: no-cache\r\n\r\n",
            "all GET / 1.1 host=h none Pragma=x|no-cache"},
        Row{"Pragma rule keeps an existing Cache-Control",
            kGet + "Cache-Control: max-age=1\r\nPragma: no-cache\r\n\r\n",
            "all GET / 1.1 host=h none Cache-Control=max-age=1 Pragma=no-cache"},
        Row{"Expect 100-continue, any case", kGet + "Expect: 100-Continue\r\n\r\n",
            "all GET / 1.1 host=h none continue Expect=100-Continue"},
        Row{"other Expect", kGet + "Expect: teapot\r\n\r\n",
            "all GET / 1.1 host=h none expect-other Expect=teapot"},
        Row{"empty Expect expects nothing", kGet + "Expect:\r\n\r\n", "all GET / 1.1 host=h none Expect="},
        Row{"HTTP/2 preface passes as a request and closes", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
            "consumed=18 PRI * 2.0 host= none close preface"}));

// The expected text gives only the kind, not the line at fault. 9223372036854775808 is 2^63, one
// more than the largest length in the accepted table. "5" and "05" conflict although they are the
// same number, while "5" and "  5 " were accepted above because blanks are trimmed first. When
// adding a control byte to a literal, mind that \x takes every hex digit after it: "a\x01z" works
// since z is no hex digit, but in "a\x01b" the escape would become the single byte 0x1b.
INSTANTIATE_TEST_SUITE_P(
    Refused, RequestHeadTable,
    ::testing::Values(
        Row{"request line without parts", "GET\r\n\r\n", "reject Malformed"},
        Row{"two spaces", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", "reject Malformed"},
        Row{"trailing space", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", "reject Malformed"},
        Row{"tab as separator", "GET\t/ HTTP/1.1\r\nHost: h\r\n\r\n", "reject Malformed"},
        Row{"stray CR ends the request line", "GET / HTTP/1.1\r\r\nHost: h\r\n\r\n", "reject Malformed"},
        Row{"method not a token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", "reject Malformed"},
        Row{"version name in lower case", "GET / http/1.1\r\nHost: h\r\n\r\n", "reject Malformed"},
        Row{"two-digit minor", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", "reject Malformed"},
        Row{"version without minor", "GET / HTTP/1\r\nHost: h\r\n\r\n", "reject Malformed"},
        Row{"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", "reject Malformed"},
        Row{"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "reject Malformed"},
        Row{"cut escape at the end", "GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", "reject Malformed"},
        Row{"control byte in the target", "GET /a\x01z HTTP/1.1\r\nHost: h\r\n\r\n", "reject Malformed"},
        Row{"absolute target with a bad port", "GET http://h:8x/ HTTP/1.1\r\nHost: h\r\n\r\n",
            "reject Malformed"},
        Row{"absolute target with a bad scheme", "GET 1http://h/ HTTP/1.1\r\nHost: h\r\n\r\n",
            "reject Malformed"},
        Row{"header line without colon", kGet + "X\r\n\r\n", "reject Malformed"},
        Row{"space before the colon", kGet + "X : y\r\n\r\n", "reject Malformed"},
        Row{"obsolete line folding", kGet + "X: a\r\n  b\r\n\r\n", "reject Malformed"},
        Row{"first field line starts with a blank", "GET / HTTP/1.1\r\n\tHost: h\r\n\r\n",
            "reject Malformed"},
        Row{"two Host headers, even equal", kGet + "host: h\r\n\r\n", "reject Malformed"},
        Row{"Content-Length with a sign", kGet + "Content-Length: +5\r\n\r\n", "reject Malformed"},
        Row{"Content-Length empty", kGet + "Content-Length:\r\n\r\n", "reject Malformed"},
        Row{"Content-Length as a list", kGet + "Content-Length: 5, 5\r\n\r\n", "reject Malformed"},
        Row{"Content-Length beyond 63 bits", kGet + "Content-Length: 9223372036854775808\r\n\r\n",
            "reject Malformed"},
        Row{"conflicting Content-Length values", kGet + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
            "reject Malformed"},
        Row{"Content-Length values equal only as numbers",
            kGet + "Content-Length: 5\r\nContent-Length: 05\r\n\r\n", "reject Malformed"},
        Row{"transfer coding other than chunked", kGet + "Transfer-Encoding: gzip\r\n\r\n",
            "reject UnsupportedTransferEncoding"},
        Row{"chunked after another coding", kGet + "Transfer-Encoding: gzip, chunked\r\n\r\n",
            "reject UnsupportedTransferEncoding"},
        Row{"chunked twice", kGet + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
            "reject UnsupportedTransferEncoding"},
        Row{"empty Transfer-Encoding", kGet + "Transfer-Encoding:\r\n\r\n",
            "reject UnsupportedTransferEncoding"},
        Row{"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX: y\r\n\r\n", "reject MissingHost"},
        Row{"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "reject MalformedHost"},
        Row{"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "reject MalformedHost"},
        Row{"Host with a control byte", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", "reject MalformedHost"},
        Row{"Host with raw UTF-8", "GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", "reject MalformedHost"},
        Row{"name with a separator", kGet + "X(y): z\r\n\r\n", "reject InvalidHeaderName"},
        Row{"empty name", kGet + ": z\r\n\r\n", "reject InvalidHeaderName"},
        Row{"name with a space inside", kGet + "X y: z\r\n\r\n", "reject InvalidHeaderName"},
        Row{"value with a control byte", kGet + "X: a\x01z\r\n\r\n", "reject InvalidHeaderValue"},
        Row{"value with DEL", kGet + "X: a\x7f\r\n\r\n", "reject InvalidHeaderValue"},
        Row{"value with a lone CR", kGet + "X: a\rb\r\n\r\n", "reject InvalidHeaderValue"},
        Row{"HTTP/2.0 other than the preface", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
            "reject UnsupportedVersion"},
        Row{"HTTP/0.9", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", "reject UnsupportedVersion"},
        Row{"preface with a field is no preface", "PRI * HTTP/2.0\r\nX: y\r\n\r\n",
            "reject UnsupportedVersion"}));

// A head with several faults gets one answer, whatever order its lines came in.
INSTANTIATE_TEST_SUITE_P(
    Ranking, RequestHeadTable,
    ::testing::Values(
        Row{"a syntax fault on a later line beats an invalid name", kGet + "X(: y\r\nno colon\r\n\r\n",
            "reject Malformed"},
        Row{"framing beats the version", "GET / HTTP/3.0\r\nTransfer-Encoding: gzip\r\n\r\n",
            "reject UnsupportedTransferEncoding"},
        Row{"the version beats a missing Host", "GET / HTTP/3.0\r\n\r\n", "reject UnsupportedVersion"},
        Row{"a missing Host beats an invalid name", "GET / HTTP/1.1\r\nX(: y\r\n\r\n", "reject MissingHost"},
        Row{"a malformed Host beats an invalid value", "GET / HTTP/1.1\r\nX: \x01\r\nHost: a b\r\n\r\n",
            "reject MalformedHost"},
        Row{"an invalid name beats an invalid value", kGet + "X: \x01\r\nY(: z\r\n\r\n",
            "reject InvalidHeaderName"}));

// The limit, made small so that every row can be ground: a head may fill it exactly, leading empty lines
// included, and a head that has not ended when the limit is full is refused at once.
TEST(RequestHeadLimit, SmallLimitIsExactAndCountsLeadingEmptyLines) {
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: 12\r\n\r\n";
    // 16 bytes for the request line, 9 for Host, 7 for X and 2 for the empty line; the cases below
    // are built around this size.
    ASSERT_EQ(head.size(), 34u);
    const size_t limit = head.size();
    expectGround(head, "all GET / 1.1 host=h none X=12", limit);
    // The head ends on byte 34, just inside the limit; the 4 bytes of body after it do not count.
    expectGround(head + "body", "consumed=34 GET / 1.1 host=h none X=12", limit);
    // The leading empty line moves the end of the head to byte 36, and the extra digit in the next
    // case moves it to byte 35, so both are still open when 34 bytes are there.
    expectGround("\r\n" + head, "reject TooLarge", limit);
    expectGround("GET / HTTP/1.1\r\nHost: h\r\nX: 123\r\n\r\n", "reject TooLarge", limit);
    // Exactly 34 bytes, but the last one is an x in place of the line feed, so the limit is full
    // without an end and no further byte is waited for.
    expectGround(head.substr(0, limit - 1) + "x", "reject TooLarge", limit);
    // A fault on a line that ended inside the limit is reported as such.
    expectGround("GET / HTTP/1.1\r\nbad\r\n" + std::string(100, 'x'), "reject Malformed", limit);
    // One byte short of the limit there is still room for the missing line feed. The split equals
    // the length, so the second call repeats the same bytes and must also ask for more.
    EXPECT_EQ(parseInTwo(head.substr(0, limit - 1), limit - 1, limit), "need more");
}

// The real limit, 1 MiB + 4096 bytes, at and one past it; fed whole, in 4 KiB pieces and one byte at
// a time.
TEST(RequestHeadLimit, RealLimitExactlyAtAndOneOver) {
    const std::string start = "\r\nPOST /upload HTTP/1.1\r\nHost: h\r\nX-Big: ";
    const std::string end = "\r\n\r\n";
    // The v's fill what start and end leave, so the head ends on the last allowed byte. start
    // begins with an empty line, which counts here too.
    std::string atLimit =
        start + std::string(http::kMaxRequestHeadBytes - start.size() - end.size(), 'v') + end;
    // Pins the constant's value: without this, the sizes above would follow a changed limit and
    // the test would still pass.
    ASSERT_EQ(atLimit.size(), 1052672u);
    std::string overLimit = atLimit;
    overLimit.insert(start.size(), "v");

    for (const std::string* raw : {&atLimit, &overLimit}) {
        const bool accepted = raw == &atLimit;
        const std::string whole = parseInTwo(*raw, raw->size(), http::kMaxRequestHeadBytes);
        // The first 30 characters end inside the word "none", before the long X-Big value begins.
        // "reject TooLarge" has only 15, so it is compared in full.
        EXPECT_EQ(whole.substr(0, 30), accepted ? "all POST /upload 1.1 host=h no" : "reject TooLarge");
        EXPECT_EQ(parseBytewise(*raw, http::kMaxRequestHeadBytes), whole);

        RequestHeadState state;
        RequestHeadResult r = NeedMore{};
        // The limit is 257 pieces of 4096 bytes, so both heads are decided at n = 1052672: the
        // first ends right there, the second has its last line feed one byte further on. substr
        // shortens a count past the end, so the loop has no bound but the parser's decision.
        for (size_t n = 4096; std::holds_alternative<NeedMore>(r); n += 4096) {
            r = http::parseRequestHead(state, std::string_view(*raw).substr(0, n));
        }
        EXPECT_EQ(describe(r, raw->size()), whole);
    }
}

// A head trickled in one byte at a time must cost linear time in all: a parser that looked at the
// unfinished line again on every call would do some 10^13 byte comparisons here, minutes even for
// memchr, where resuming takes a fraction of a second.
TEST(RequestHeadLimit, TrickledHeadCostsLinearTime) {
    const size_t size = 4 * http::kMaxRequestHeadBytes;
    std::string raw = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";
    // The 4 is the length of the closing "\r\n\r\n", so raw gets exactly size bytes and just fills
    // the limit passed below.
    raw.append(size - raw.size() - 4, 'v').append("\r\n\r\n");

    const auto start = std::chrono::steady_clock::now();
    // parseBytewise makes some 4.2 million calls, each on a string_view prefix that copies
    // nothing; copying the prefixes would itself cost quadratic time and spoil the measurement.
    EXPECT_EQ(parseBytewise(raw, size).substr(0, 28), "all GET / 1.1 host=h none X-");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

// The answers go on the wire as they are, so every byte is fixed here.
TEST(RejectionResponse, ExactBytes) {
    // Starts with the line break that ends the status line and closes with the empty line before
    // the body. There is no Content-Length, so the client learns the end of the body from the
    // closing of the connection.
    const std::string hdrs = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    // One row for each kind that kindName lists; a kind added there needs a row here as well. The
    // body repeats the status code and reason, except in the 501 answer, which has a text of its
    // own.
    const std::vector<std::pair<RejectKind, std::string>> rows = {
        {RejectKind::TooLarge,
         "HTTP/1.1 431 Request Header Fields Too Large" + hdrs + "431 Request Header Fields Too Large"},
        {RejectKind::UnsupportedTransferEncoding,
         "HTTP/1.1 501 Not Implemented" + hdrs + "Unsupported transfer encoding"},
        {RejectKind::MissingHost, "HTTP/1.1 400 Bad Request: missing required Host header" + hdrs +
                                      "400 Bad Request: missing required Host header"},
        {RejectKind::MalformedHost,
         "HTTP/1.1 400 Bad Request: malformed Host header" + hdrs + "400 Bad Request: malformed Host header"},
        {RejectKind::InvalidHeaderName,
         "HTTP/1.1 400 Bad Request: invalid header name" + hdrs + "400 Bad Request: invalid header name"},
        {RejectKind::InvalidHeaderValue,
         "HTTP/1.1 400 Bad Request: invalid header value" + hdrs + "400 Bad Request: invalid header value"},
        {RejectKind::UnsupportedVersion,
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + hdrs +
             "505 HTTP Version Not Supported: unsupported protocol version"},
        {RejectKind::Malformed, "HTTP/1.1 400 Bad Request" + hdrs + "400 Bad Request"},
    };
    for (const auto& [kind, bytes] : rows) {
        EXPECT_EQ(http::rejectionResponse(Reject{kind}), bytes) << kindName(kind);
    }
}

}  // namespace
