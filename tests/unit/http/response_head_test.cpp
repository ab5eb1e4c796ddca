/*
 * Checks the response head parser: what it makes of status and field lines, which heads it refuses
 * and with what text, and how it keeps its size limit. Each outcome is rendered by describe() into
 * one line, so tests compare strings. Most inputs go through expectGround(), which delivers them
 * whole, in two pieces and byte by byte, and demands the same line each time. Successive calls for
 * one head share a ResponseHeadState and pass the input from its first byte, not just the new
 * part. Separate tests cover the real limit and the running time.
 */
#include "http/response_head.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace {

using http::ResponseComplete;
using http::ResponseFailed;
using http::ResponseHeadResult;
using http::ResponseHeadState;
using http::ResponseNeedMore;

// One line that shows every part of an outcome: "all" when the head took every input byte, else
// "consumed=N"; then version, code, [reason] and the header set in order; or "fail: <description>".
std::string describe(const ResponseHeadResult& r, size_t inputSize) {
    if (std::holds_alternative<ResponseNeedMore>(r)) return "need more";
    if (const auto* f = std::get_if<ResponseFailed>(&r)) return "fail: " + f->description;
    // With the other two outcomes handled above, this must be the complete one; std::get would
    // throw on a mismatch instead of reading the wrong type.
    const ResponseComplete& c = std::get<ResponseComplete>(r);
    const http::ResponseHead& h = c.head;
    std::string out = c.consumed == inputSize ? "all" : "consumed=" + std::to_string(c.consumed);
    // The code is printed as a number, so "099" on the wire shows as 99.
    out += " " + std::to_string(h.versionMajor) + "." + std::to_string(h.versionMinor) + " " +
           std::to_string(h.statusCode) + " [" + h.reason + "]";
    for (const http::HeaderField& field : h.headers) {
        out += " " + std::string(field.name) + "=";
        for (size_t i = 0; i < field.values.size(); ++i) out += (i ? "|" : "") + std::string(field.values[i]);
    }
    return out;
}

// The first `split` bytes arrive, then the rest; the first call may already decide.
std::string parseInTwo(std::string_view raw, size_t split, size_t limit) {
    ResponseHeadState state(limit);
    // At split 0 the parser first sees an empty view, and at split raw.size() it sees everything
    // at once. If it still needs more then, the second call repeats the same bytes with nothing
    // new.
    ResponseHeadResult r = http::parseResponseHead(state, raw.substr(0, split));
    // The second call passes raw from its start, because the parser expects the whole input so
    // far. A result already reached is kept, as a decided state is not to be fed again.
    if (std::holds_alternative<ResponseNeedMore>(r)) r = http::parseResponseHead(state, raw);
    // Measured against the full input, not the piece that decided. Otherwise a head completed by
    // the first piece would read "all" at one split and "consumed=N" at another.
    return describe(r, raw.size());
}

std::string parseBytewise(std::string_view raw, size_t limit) {
    ResponseHeadState state(limit);
    ResponseHeadResult r = ResponseNeedMore{};
    // The loop stops at the first decision, so a fault may be reported before the rest of the
    // input is shown. The text must still equal that of the whole input, so a message that quotes
    // a line can come only once that line has ended.
    for (size_t n = 1; n <= raw.size() && std::holds_alternative<ResponseNeedMore>(r); ++n) {
        r = http::parseResponseHead(state, raw.substr(0, n));
    }
    return describe(r, raw.size());
}

// Whole, split at every byte boundary, and one byte at a time: the outcome must not change.
void expectGround(std::string_view raw, const std::string& expected,
                  size_t limit = http::kMaxResponseHeadBytes) {
    // An input of n bytes is parsed n + 1 times here, so the cost grows with the square of its
    // size; keep inputs small. ASSERT leaves only this helper, and the calling test goes on.
    for (size_t split = 0; split <= raw.size(); ++split) {
        ASSERT_EQ(parseInTwo(raw, split, limit), expected) << "split after " << split << " bytes";
    }
    ASSERT_EQ(parseBytewise(raw, limit), expected) << "one byte at a time";
}

// The input is a std::string because some rows contain NUL bytes, which a plain C string would end
// at.
struct Row {
    const char* name;
    std::string raw;
    std::string expected;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// The fixture adds nothing of its own; it ties the accepted and the failed rows to the same test
// body.
class ResponseHeadTable : public ::testing::TestWithParam<Row> {};

TEST_P(ResponseHeadTable, SameOutcomeHoweverTheBytesArrive) {
    expectGround(GetParam().raw, GetParam().expected);
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";

// A repeated name joins its first occurrence, so the second Set-Cookie is listed before X-A. A
// field is not finished at its line end, since the next line may continue it: "a", "  b " and
// "\tc" become "a b c", and an empty continuation adds nothing. Consumed counts end at the empty
// line: 17 bytes of status line, 19 of Content-Length and 2 for the last CRLF make 38, and the
// body stays with the caller.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ResponseHeadTable,
    ::testing::Values(
        Row{"minimal", kOk + "\r\n", "all 1.1 200 [OK]"},
        Row{"names canonical, values of one name together in order, trimmed",
            kOk + "content-type:  text/plain \t\r\nSET-COOKIE: a=1\r\nX-A:\r\nSet-Cookie: b=2\r\n\r\n",
            "all 1.1 200 [OK] Content-Type=text/plain Set-Cookie=a=1|b=2 X-A="},
        Row{"body and the next answer left unconsumed",
            kOk + "Content-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\n",
            "consumed=38 1.1 200 [OK] Content-Length=5"},
        Row{"bare LF line ends, mixed with CRLF", "HTTP/1.0 404 Not Found\nA: 1\r\nB: 2\n\n",
            "all 1.0 404 [Not Found] A=1 B=2"},
        Row{"reason missing", "HTTP/1.1 204\r\n\r\n", "all 1.1 204 []"},
        Row{"reason missing after its space", "HTTP/1.1 204 \r\n\r\n", "all 1.1 204 []"},
        Row{"reason with spaces, tabs and UTF-8 kept", "HTTP/1.1 500 Ошибка\tвнутри  сервера\r\n\r\n",
            "all 1.1 500 [Ошибка\tвнутри  сервера]"},
        Row{"extra spaces before the code", "HTTP/1.1   302 Found\r\n\r\n", "all 1.1 302 [Found]"},
        Row{"any three digits, leading zeros and above 599", "HTTP/1.1 099 x\r\n\r\n", "all 1.1 99 [x]"},
        Row{"code 999", "HTTP/1.1 999 y\r\n\r\n", "all 1.1 999 [y]"},
        Row{"interim answer is a head like any other", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
            "consumed=25 1.1 100 [Continue]"},
        Row{"other versions parse; their rules are the framing's", "HTTP/2.0 200 OK\r\n\r\n",
            "all 2.0 200 [OK]"},
        Row{"obs-fold joins the value with one space", kOk + "X: a\r\n  b \r\n\tc\r\nY: 1\r\n\r\n",
            "all 1.1 200 [OK] X=a b c Y=1"},
        Row{"obs-fold onto an empty value, and an empty continuation", kOk + "X:\r\n b\r\n \r\n\r\n",
            "all 1.1 200 [OK] X=b"},
        Row{"obs-fold on the last field, just before the end", kOk + "X: a\r\n b\r\n\r\n",
            "all 1.1 200 [OK] X=a b"},
        Row{"colon inside the value, non-ASCII value",
            kOk + "Location: http://h:81/x\r\nX: caf\xc3\xa9\r\n\r\n",
            "all 1.1 200 [OK] Location=http://h:81/x X=caf\xc3\xa9"}));

// The message shows which check failed. The text up to the first space is judged as the version
// before the code is looked at, so a tab there makes "HTTP/1.1\t200" a bad version. One CR goes
// with the LF; a second one stays in the line as a forbidden control byte. A bad continuation is
// quoted alone, without the line it continues. Rows with a NUL give their length, as the literal
// would otherwise end there: 14 bytes, the NUL, "K" and two CRLFs make 20.
INSTANTIATE_TEST_SUITE_P(
    Failed, ResponseHeadTable,
    ::testing::Values(
        Row{"garbage instead of a status line", "garbage\r\n\r\n",
            "fail: malformed HTTP response \"garbage\""},
        Row{"empty first line", "\r\nHTTP/1.1 200 OK\r\n\r\n", "fail: malformed HTTP response \"\""},
        Row{"version only", "HTTP/1.1\r\n\r\n", "fail: malformed HTTP response \"HTTP/1.1\""},
        Row{"version name in lower case", "http/1.1 200 OK\r\n\r\n",
            "fail: malformed HTTP version \"http/1.1\""},
        Row{"two-digit minor", "HTTP/1.10 200 OK\r\n\r\n", "fail: malformed HTTP version \"HTTP/1.10\""},
        Row{"version without minor", "HTTP/2 200\r\n\r\n", "fail: malformed HTTP version \"HTTP/2\""},
        Row{"tab between version and code", "HTTP/1.1\t200 OK\r\n\r\n",
            "fail: malformed HTTP version \"HTTP/1.1\\x09200\""},
        Row{"letters for a code", "HTTP/1.1 abc OK\r\n\r\n", "fail: malformed HTTP status code \"abc\""},
        Row{"two-digit code", "HTTP/1.1 20 OK\r\n\r\n", "fail: malformed HTTP status code \"20\""},
        Row{"four-digit code", "HTTP/1.1 2000 OK\r\n\r\n", "fail: malformed HTTP status code \"2000\""},
        Row{"code glued to the reason", "HTTP/1.1 200OK\r\n\r\n",
            "fail: malformed HTTP status code \"200OK\""},
        Row{"signed code", "HTTP/1.1 +20 OK\r\n\r\n", "fail: malformed HTTP status code \"+20\""},
        Row{"no code", "HTTP/1.1 \r\n\r\n", "fail: malformed HTTP status code \"\""},
        Row{"NUL in the reason", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20),
            "fail: malformed HTTP response \"HTTP/1.1 200 O\\x00K\""},
        Row{"stray CR in the status line", "HTTP/1.1 200 OK\r\r\n\r\n",
            "fail: malformed HTTP response \"HTTP/1.1 200 OK\\x0d\""},
        Row{"line without colon", kOk + "X-Ok: 1\r\nnot a field\r\n\r\n",
            "fail: malformed MIME header line: \"not a field\""},
        Row{"space before the colon", kOk + "X : y\r\n\r\n", "fail: malformed MIME header line: \"X : y\""},
        Row{"name not a token", kOk + "X(y): z\r\n\r\n", "fail: malformed MIME header line: \"X(y): z\""},
        Row{"empty name", kOk + ": z\r\n\r\n", "fail: malformed MIME header line: \": z\""},
        Row{"NUL in a value", kOk + std::string("X: a\0b\r\n\r\n", 10),
            "fail: malformed MIME header line: \"X: a\\x00b\""},
        Row{"lone CR in a value", kOk + "X: a\rb\r\n\r\n",
            "fail: malformed MIME header line: \"X: a\\x0db\""},
        Row{"control byte in a folded continuation", kOk + "X: a\r\n b\x01\r\n\r\n",
            "fail: malformed MIME header line: \" b\\x01\""},
        Row{"first field line starts with a blank", kOk + " X: y\r\n\r\n",
            "fail: malformed MIME header initial line: \" X: y\""},
        Row{"quotes and non-ASCII escaped in the description", "\"caf\xc3\xa9\" \\\r\n\r\n",
            "fail: malformed HTTP version \"\\\"caf\\xc3\\xa9\\\"\""}));

TEST(ResponseHead, LongMalformedLineIsCutInTheDescription) {
    const std::string line = "X" + std::string(300, 'y');
    // The line has 301 bytes and 120 are quoted: the X and 119 of the y. The dots stand after the
    // closing quote, so they cannot be taken for part of the line.
    const std::string expected = "fail: malformed MIME header line: \"" + line.substr(0, 120) + "\"...";
    expectGround(kOk + line + "\r\n\r\n", expected);
}

// The limit, made small so that every case can be ground: a head may fill it exactly, and one that has
// not ended when the limit is full fails at once, without waiting for more bytes.
TEST(ResponseHeadLimit, SmallLimitIsExact) {
    const std::string head = "HTTP/1.1 200 OK\r\nX: 12\r\n\r\n";
    // 17 bytes of status line, 7 of field line and 2 for the empty line: the limit is 26.
    const size_t limit = head.size();
    const std::string tooLong = "fail: response head longer than " + std::to_string(limit) + " bytes";
    expectGround(head, "all 1.1 200 [OK] X=12", limit);
    // Bytes behind the head do not count: the input has 30, but the head ends at 26.
    expectGround(head + "body", "consumed=26 1.1 200 [OK] X=12", limit);
    // One more digit makes the head 27 bytes. It must fail even when it arrives whole, with its
    // end in view.
    expectGround("HTTP/1.1 200 OK\r\nX: 123\r\n\r\n", tooLong, limit);
    // Exactly 26 bytes with no end among them: the limit is full, so the answer is a failure and
    // not a request for more.
    expectGround(head.substr(0, limit - 1) + "x", tooLong, limit);
    // One byte short of the limit the head can still end in time, so the parser must keep waiting.
    EXPECT_EQ(parseInTwo(head.substr(0, limit - 1), limit - 1, limit), "need more");
    // A fault on a line that ended inside the limit is reported as such.
    expectGround("HTTP/1.1 200 OK\r\nbad\r\n" + std::string(100, 'x'),
                 "fail: malformed MIME header line: \"bad\"", limit);
}

// The transport's limit, 10 MiB, at and one past it, whole and in 64 KiB pieces.
TEST(ResponseHeadLimit, RealLimitExactlyAtAndOneOver) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Big: ";
    const std::string end = "\r\n\r\n";
    // The filler is whatever the limit leaves after both ends: 10485760 - 24 - 4 = 10485732 bytes.
    const std::string atLimit =
        start + std::string(http::kMaxResponseHeadBytes - start.size() - end.size(), 'v') + end;
    // Also pins the constant itself, so a changed limit is noticed here and not just followed.
    ASSERT_EQ(atLimit.size(), 10485760u);
    const std::string overLimit = start + "v" + atLimit.substr(start.size());

    for (const std::string* raw : {&atLimit, &overLimit}) {
        // Only the beginning of the outcome is compared, since the full line would repeat a value
        // of some 10 million bytes.
        const std::string expected = raw == &atLimit ? "all 1.1 200 [OK] X-Big=vvvv"
                                                     : "fail: response head longer than 10485760 bytes";
        ResponseHeadState whole;
        EXPECT_EQ(describe(http::parseResponseHead(whole, *raw), raw->size()).substr(0, expected.size()),
                  expected);

        ResponseHeadState state;
        ResponseHeadResult r = ResponseNeedMore{};
        // The view's substr cuts n at the end of the input, so running past it is harmless, and
        // the loop ends only on a decision. The limit is 160 pieces of 65536 bytes: at the 160th
        // call one input is complete, while the other has filled the limit without its end and
        // fails there.
        for (size_t n = 65536; std::holds_alternative<ResponseNeedMore>(r); n += 65536) {
            r = http::parseResponseHead(state, std::string_view(*raw).substr(0, n));
        }
        EXPECT_EQ(describe(r, raw->size()).substr(0, expected.size()), expected);
    }
}

// A head trickled in one byte at a time must cost linear time: a parser that scanned the unfinished
// line again on every call would need some 10^13 steps here.
TEST(ResponseHeadLimit, TrickledHeadCostsLinearTime) {
    const size_t size = 4 * 1048576;
    std::string raw = "HTTP/1.1 200 OK\r\nX-Big: ";
    // The 4 keeps room for the two closing CRLFs, so the head fills the limit passed below
    // exactly. The size is read before append changes it.
    raw.append(size - raw.size() - 4, 'v').append("\r\n\r\n");

    // Taken after the input is built, so the parsing is timed and not the setup. A steady clock is
    // not moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(parseBytewise(raw, size).substr(0, 24), "all 1.1 200 [OK] X-Big=v");
    // Rescanning would cost about 4.2 million calls times 2.1 million bytes on average, near 9 *
    // 10^12 steps, far beyond this bound, while a linear parser has ample room on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
