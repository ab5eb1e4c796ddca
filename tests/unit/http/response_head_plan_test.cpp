/*
 * Checks what is decided about a response head before it is written to the client: how the body is
 * framed, which relayed headers are left out, which lines are added and whether the connection
 * closes afterwards. The table test fills a header set from the row, passes it with the client's
 * wishes and the state of the body to the planner, and compares a one-line rendering with the
 * expected text. The plan is a set of changes to the relayed headers, not a finished head, so a
 * relayed field that simply passes through does not show in that line. A second table checks the
 * relayed length on its own.
 */
#include "http/response_head_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using http::OutFraming;

// The request as the writer sees it.
struct Client {
    // A HEAD answer is framed as "none" whatever its length, but the length may still be told in a
    // header.
    bool head = false;
    // True by default, so that a plain Client{} is a persistent HTTP/1.1 GET and the constants
    // below name only what differs.
    bool http11 = true;
    bool wantsClose = false;
    // Set only together with http11 = false. It is a wish, not a promise: a body whose end can be
    // marked only by closing overrides it.
    bool keepAlive10 = false;
    bool closing = false;  // already bound to close
};

// Designated initialisers must follow the order of the members, and a member left out keeps its
// default. Reordering the fields of Client would therefore break these lines.
const Client get11{};
const Client get11Close{.wantsClose = true};
const Client get11Closing{.closing = true};
const Client head11{.head = true};
// The planner takes the version and the wish to close as separate inputs, so an HTTP/1.0 client
// that did not ask for keep-alive has to set both.
const Client get10{.http11 = false, .wantsClose = true};
const Client get10KeepAlive{.http11 = false, .keepAlive10 = true};
const Client head10KeepAlive{.head = true, .http11 = false, .keepAlive10 = true};
// Two inputs that disagree: the client asks to keep the connection, but it is already bound to
// close, and closing wins.
const Client get10KeepAliveClosing{.http11 = false, .keepAlive10 = true, .closing = true};

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Row {
    const char* name;
    Client client;
    int status;
    // A list of pairs, not a map, because order and repeated names matter: {"Connection", "close"}
    // before {"Connection", "x"} closes, since the first value decides.
    Fields relayed;
    // True when the body is complete at planning time. Only then is counted the whole length,
    // which the plan may tell in a Content-Length.
    bool final;
    // The content type is guessed from these bytes, so an empty string means that no type is
    // added.
    std::string held;       // body bytes held back
    std::uint64_t counted;  // body bytes given so far; a HEAD answer holds fewer than it counts
    // "<framing> [relayed=N] [+Content-Length: N] [close] [-Excluded]... [+Date] [+Content-Type: T]
    //  [+Connection: V] [trailers=A,B]"
    std::string expected;
};

// Found by GoogleTest through the namespace of Row, so that a failure names the row instead of
// dumping its bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Renders the plan in a fixed order and prints optional parts only where they are set, so that an
// unwanted extra line fails a row just as a missing one does.
std::string describe(const http::ResponseHeadPlan& p) {
    std::string out;
    switch (p.framing) {
        case OutFraming::None:
            out = "none";
            break;
        case OutFraming::Length:
            // The "?" stands for a plan that claims a length but has none. The row then fails with
            // readable text, where reading the empty optional would be undefined.
            out = "length " + (p.bodyLength() ? std::to_string(*p.bodyLength()) : "?");
            break;
        case OutFraming::Chunked:
            out = "chunked";
            break;
        case OutFraming::UntilClose:
            out = "until-close";
            break;
    }
    // The two lengths are kept apart: relayed is the count found in a header that is already
    // there, added is a new line to write. No row expects both.
    if (p.relayedLength) out += " relayed=" + std::to_string(*p.relayedLength);
    if (p.addedLength) out += " +Content-Length: " + std::to_string(*p.addedLength);
    if (p.closeAfter) out += " close";
    // An excluded name need not have been relayed. A 304 without fields still lists Content-Type,
    // Content-Length and Transfer-Encoding, so read these as names to skip, not as headers that
    // were found.
    for (const std::string_view name : p.excluded) out += " -" + std::string(name);
    if (p.addDate) out += " +Date";
    // An empty type or connection value means that no such line is added, not that an empty one is
    // written.
    if (!p.contentType.empty()) out += " +Content-Type: " + std::string(p.contentType);
    if (!p.connection.empty()) out += " +Connection: " + std::string(p.connection);
    // The first name brings the label and later ones a comma, so X-Sum and X-Other give "
    // trailers=X-Sum,X-Other", and an empty list prints nothing.
    for (size_t i = 0; i < p.trailers.size(); ++i) out += (i ? "," : " trailers=") + p.trailers[i];
    return out;
}

class HeadPlanTable : public ::testing::TestWithParam<Row> {};

TEST_P(HeadPlanTable, DecidesTheHead) {
    const Row& row = GetParam();
    http::HeaderSet headers;
    // Adding in row order gathers a repeated name into several values in that order, which the
    // rows about a first value depend on.
    for (const auto& [name, value] : row.relayed) headers.add(name, value);
    // Naming the fields keeps the many neighbouring flags from being swapped unseen. The size
    // comes from counted, not from held.size(), as the two differ for HEAD: 600 bytes held, 700
    // counted.
    const http::ResponseHeadPlan plan = http::planResponseHead({.status = row.status,
                                                                .headers = headers,
                                                                .headRequest = row.client.head,
                                                                .http11 = row.client.http11,
                                                                .clientWantsClose = row.client.wantsClose,
                                                                .wants10KeepAlive = row.client.keepAlive10,
                                                                .closing = row.client.closing,
                                                                .final = row.final,
                                                                .bodyBytes = row.counted,
                                                                .held = row.held});
    EXPECT_EQ(describe(plan), row.expected);
}

// The type guessed for plain bytes such as "hello" or a run of x. It is a std::string so that it
// can be joined to the literals in the expected texts.
const std::string text = "text/plain; charset=utf-8";
// The parentheses matter: with braces the initialiser-list constructor would be chosen, and 600
// would be taken as a character.
const std::string s600(600, 'x');

// The framing is chosen in steps: a relayed Content-Length first, then the size of a finished
// body, then chunked for HTTP/1.1, and until close for HTTP/1.0. A relayed 10 therefore stands
// even when the finished body has 5 bytes. With final false the 600 bytes are just a beginning, so
// no length may be told.
INSTANTIATE_TEST_SUITE_P(Framing, HeadPlanTable,
                         ::testing::Values(Row{"relayed length frames the body",
                                               get11,
                                               200,
                                               {{"Content-Length", "600"}},
                                               false,
                                               "",
                                               0,
                                               "length 600 relayed=600 +Date"},
                                           Row{"relayed length wins over a final body",
                                               get11,
                                               200,
                                               {{"Content-Length", "10"}},
                                               true,
                                               "hello",
                                               5,
                                               "length 10 relayed=10 +Date +Content-Type: " + text},
                                           Row{"short final body gets its length",
                                               get11,
                                               200,
                                               {},
                                               true,
                                               "hello",
                                               5,
                                               "length 5 +Content-Length: 5 +Date +Content-Type: " + text},
                                           Row{"empty final body gets length 0",
                                               get11,
                                               200,
                                               {},
                                               true,
                                               "",
                                               0,
                                               "length 0 +Content-Length: 0 +Date"},
                                           Row{"body going on, HTTP/1.1: chunked",
                                               get11,
                                               200,
                                               {},
                                               false,
                                               s600,
                                               600,
                                               "chunked +Date +Content-Type: " + text},
                                           Row{"body going on, HTTP/1.0: until close, which closes",
                                               get10,
                                               200,
                                               {},
                                               false,
                                               s600,
                                               600,
                                               "until-close close -Connection +Date +Content-Type: " +
                                                   text}));

// A length is added only for a finished answer with a count above zero and neither a relayed
// length nor a Trailer. It is the counted 700, not the 600 held. A count of 0 stays untold, though
// a GET with the same input gets "Content-Length: 0". The type is still guessed from the held
// bytes, even though none of them are sent.
INSTANTIATE_TEST_SUITE_P(
    Head, HeadPlanTable,
    ::testing::Values(Row{"finished HEAD answer tells the counted length",
                          head11,
                          200,
                          {},
                          true,
                          s600,
                          700,
                          "none +Content-Length: 700 +Date +Content-Type: " + text},
                      Row{"HEAD answer still going on: no length",
                          head11,
                          200,
                          {},
                          false,
                          s600,
                          700,
                          "none +Date +Content-Type: " + text},
                      Row{"empty HEAD answer: no length", head11, 200, {}, true, "", 0, "none +Date"},
                      Row{"HEAD answer with a relayed length adds none",
                          head11,
                          200,
                          {{"Content-Length", "100"}},
                          true,
                          "hello",
                          5,
                          "none relayed=100 +Date +Content-Type: " + text},
                      Row{"HEAD answer with a Trailer adds no length",
                          head11,
                          200,
                          {{"Trailer", "X-Sum"}},
                          true,
                          "abc",
                          3,
                          "none +Date +Content-Type: " + text + " trailers=X-Sum"}));

// Status codes that allow no body lose the framing headers, and the relayed 5 does not show up as
// relayed= either. Only 304 also loses its Content-Type; 204 keeps it. The row for 103 is not
// final and the one for 199 is, yet both give the same plan. 205 is not in this group: its relayed
// 0 frames it as length 0.
INSTANTIATE_TEST_SUITE_P(Bodiless, HeadPlanTable,
                         ::testing::Values(Row{"304 drops type, length and coding",
                                               get11,
                                               304,
                                               {{"Content-Length", "5"},
                                                {"Content-Type", "text/html"},
                                                {"Transfer-Encoding", "chunked"}},
                                               true,
                                               "",
                                               0,
                                               "none -Content-Type -Content-Length -Transfer-Encoding +Date"},
                                           Row{"204 drops length and coding, keeps the type",
                                               get11,
                                               204,
                                               {{"Content-Length", "5"}, {"Content-Type", "text/html"}},
                                               true,
                                               "",
                                               0,
                                               "none -Content-Length -Transfer-Encoding +Date"},
                                           Row{"1xx drops length and coding",
                                               get11,
                                               103,
                                               {{"Content-Length", "5"}},
                                               false,
                                               "",
                                               0,
                                               "none -Content-Length -Transfer-Encoding +Date"},
                                           Row{"199 is still interim",
                                               get11,
                                               199,
                                               {},
                                               true,
                                               "",
                                               0,
                                               "none -Content-Length -Transfer-Encoding +Date"},
                                           Row{"205 carries a body like any other",
                                               get11,
                                               205,
                                               {{"Content-Length", "0"}},
                                               true,
                                               "",
                                               0,
                                               "length 0 relayed=0 +Date"}));

// Trailers are sent after a chunked body, so an announced one stops a finished 3-byte body from
// getting a length. The two relayed values are split at commas: x-sum becomes X-Sum,
// Content-Length is left out as a framing name, X-Other is added and the second x-sum is a
// duplicate. The names are listed under other framings too, so a list of trailers does not imply
// chunked.
INSTANTIATE_TEST_SUITE_P(
    Trailers, HeadPlanTable,
    ::testing::Values(Row{"relayed Trailer chunks even a short body, framing names left out",
                          get11,
                          200,
                          {{"Trailer", "x-sum, Content-Length"}, {"Trailer", "X-Other, x-sum"}},
                          true,
                          "abc",
                          3,
                          "chunked +Date +Content-Type: " + text + " trailers=X-Sum,X-Other"},
                      Row{"relayed length still frames a body with a Trailer",
                          get11,
                          200,
                          {{"Trailer", "X-Sum"}, {"Content-Length", "3"}},
                          true,
                          "abc",
                          3,
                          "length 3 relayed=3 +Date +Content-Type: " + text + " trailers=X-Sum"},
                      Row{"HTTP/1.0 with a Trailer runs until close",
                          get10,
                          200,
                          {{"Trailer", "X-Sum"}},
                          true,
                          "",
                          0,
                          "until-close close -Connection +Date trailers=X-Sum"}));

// First it is settled whether to close, then which line to write. A relayed Connection closes by
// itself only if its first value is close, so "x, close" leaves the connection open. If something
// else closes, the whole list is searched in any case: "x, Close" is kept, while keep-alive is
// excluded and replaced. HTTP/1.1 gets a line for close, HTTP/1.0 one for keep-alive, each being
// the opposite of that version's default. Keep-alive holds only where the end is known without
// closing: by a length, for HEAD, or for a status without a body.
INSTANTIATE_TEST_SUITE_P(
    Connection, HeadPlanTable,
    ::testing::Values(
        Row{"HTTP/1.1 keeps the connection without a line",
            get11,
            200,
            {},
            true,
            "",
            0,
            "length 0 +Content-Length: 0 +Date"},
        Row{"client close: Connection: close for HTTP/1.1",
            get11Close,
            200,
            {},
            true,
            "",
            0,
            "length 0 +Content-Length: 0 close -Connection +Date +Connection: close"},
        Row{"HTTP/1.0 without keep-alive closes with no line",
            get10,
            200,
            {},
            true,
            "",
            0,
            "length 0 +Content-Length: 0 close -Connection +Date"},
        Row{"HTTP/1.0 keep-alive with a known length",
            get10KeepAlive,
            200,
            {},
            true,
            "",
            0,
            "length 0 +Content-Length: 0 +Date +Connection: keep-alive"},
        Row{"HTTP/1.0 keep-alive with a relayed length",
            get10KeepAlive,
            200,
            {{"Content-Length", "600"}},
            false,
            s600,
            600,
            "length 600 relayed=600 +Date +Content-Type: " + text + " +Connection: keep-alive"},
        Row{"HTTP/1.0 keep-alive, HEAD: no length needed",
            head10KeepAlive,
            200,
            {},
            false,
            s600,
            600,
            "none +Date +Content-Type: " + text + " +Connection: keep-alive"},
        Row{"HTTP/1.0 keep-alive, no body allowed",
            get10KeepAlive,
            304,
            {},
            true,
            "",
            0,
            "none -Content-Type -Content-Length -Transfer-Encoding +Date +Connection: keep-alive"},
        Row{"HTTP/1.0 keep-alive without a known length closes",
            get10KeepAlive,
            200,
            {},
            false,
            s600,
            600,
            "until-close close -Connection +Date +Content-Type: " + text},
        Row{"HTTP/1.0 keep-alive, relayed Connection kept with no line of ours",
            get10KeepAlive,
            200,
            {{"Connection", "keep-alive"}},
            true,
            "",
            0,
            "length 0 +Content-Length: 0 +Date"},
        Row{"HTTP/1.0 keep-alive already bound to close",
            get10KeepAliveClosing,
            200,
            {},
            true,
            "",
            0,
            "length 0 +Content-Length: 0 close -Connection +Date"},
        Row{"already bound to close",
            get11Closing,
            200,
            {},
            true,
            "",
            0,
            "length 0 +Content-Length: 0 close -Connection +Date +Connection: close"},
        Row{"relayed close as the first value closes, header kept",
            get11,
            200,
            {{"Connection", "close"}, {"Connection", "x"}},
            true,
            "",
            0,
            "length 0 +Content-Length: 0 close +Date"},
        Row{"relayed close later in the list does not decide",
            get11,
            200,
            {{"Connection", "x, close"}},
            true,
            "",
            0,
            "length 0 +Content-Length: 0 +Date"},
        Row{"closing keeps a relayed list naming close",
            get11Close,
            200,
            {{"Connection", "x, Close"}},
            true,
            "",
            0,
            "length 0 +Content-Length: 0 close +Date"},
        Row{"closing replaces a relayed keep-alive",
            get11Close,
            200,
            {{"Connection", "keep-alive"}},
            true,
            "",
            0,
            "length 0 +Content-Length: 0 close -Connection +Date +Connection: close"},
        Row{"101 closes",
            get11,
            101,
            {{"Upgrade", "websocket"}},
            true,
            "",
            0,
            "none close -Content-Length -Transfer-Encoding -Connection +Date +Connection: close"}));

// A relayed Date is kept unread, so even "yesterday" stops a new one. A type is guessed only if a
// body is allowed, bytes are held, no Content-Type was relayed and the first Content-Encoding is
// empty; encoded bytes would show the coding, not the content. That is why "" before "gzip" still
// gets a type. In the HTML row the two leading blanks are skipped, the tag matches in capitals,
// and 2 + 6 + 6 characters make the 14.
INSTANTIATE_TEST_SUITE_P(
    DateAndType, HeadPlanTable,
    ::testing::Values(Row{"relayed Date: none added",
                          get11,
                          200,
                          {{"Date", "yesterday"}},
                          true,
                          "",
                          0,
                          "length 0 +Content-Length: 0"},
                      Row{"relayed type is not sniffed",
                          get11,
                          200,
                          {{"Content-Type", "x/y"}},
                          true,
                          "hello",
                          5,
                          "length 5 +Content-Length: 5 +Date"},
                      Row{"encoded body is not sniffed",
                          get11,
                          200,
                          {{"Content-Encoding", "gzip"}},
                          true,
                          "hello",
                          5,
                          "length 5 +Content-Length: 5 +Date"},
                      Row{"only the first Content-Encoding counts",
                          get11,
                          200,
                          {{"Content-Encoding", ""}, {"Content-Encoding", "gzip"}},
                          true,
                          "hello",
                          5,
                          "length 5 +Content-Length: 5 +Date +Content-Type: " + text},
                      Row{"no type where no body is allowed",
                          get11,
                          204,
                          {},
                          true,
                          "hello",
                          5,
                          "none -Content-Length -Transfer-Encoding +Date"},
                      Row{"HTML is recognised",
                          get11,
                          200,
                          {},
                          true,
                          "  <HTML><body>",
                          14,
                          "length 14 +Content-Length: 14 +Date +Content-Type: text/html; charset=utf-8"}));

// The relayed length as the abort path reads it before any head is planned.
TEST(RelayedContentLength, OnlyWhereTheHeadCarriesACount) {
    // The whole value has to be a number, so "5x" gives nothing rather than 5. The limit is the
    // signed 64-bit maximum: one more is refused although std::uint64_t could hold it. Status
    // codes without a body give nothing even for a valid "5", and 101 belongs to them, while 205
    // does not.
    struct Case {
        int status;
        const char* value;  // null: no Content-Length
        // Zero and nullopt are different answers: "0" is a length that was told, nullopt means
        // there is no usable one. Comparing the optionals keeps them apart.
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {200, "5", 5},
        {200, "0", 0},
        {200, "9223372036854775807", 9223372036854775807ULL},
        {200, nullptr, std::nullopt},
        {200, "5x", std::nullopt},
        {200, "9223372036854775808", std::nullopt},
        {205, "5", 5},
        {204, "5", std::nullopt},
        {304, "5", std::nullopt},
        {100, "5", std::nullopt},
        {101, "5", std::nullopt},
    };
    for (const Case& c : cases) {
        http::HeaderSet headers;
        // A null value leaves the header out altogether, which is not the same as adding an empty
        // one.
        if (c.value) headers.add("Content-Length", c.value);
        // The status and value in the message tell which case failed, as all of them share this
        // line. The null check is needed because a null char pointer must not be streamed.
        EXPECT_EQ(http::relayedContentLength(c.status, headers), c.expected)
            << c.status << " " << (c.value ? c.value : "(none)");
    }
}

}  // namespace
