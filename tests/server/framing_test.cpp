// How the server frames what a handler writes: headers, lengths, chunks, versions and statuses.
#include <unistd.h>

#include "runtime/sleep.hpp"
#include "server_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// What the handler of one case does, as plain data: the test adds the headers, sets the status,
// then makes one write per piece and returns. An empty `writes` gives a handler that returns
// without a body.
struct Scripted {
    int status = 0;  // 0: never set
    // Pairs in a vector rather than a map, so that a case can repeat a name, spell it in different
    // cases and add the names out of order: x-b before Accept and X-A still has to come out
    // sorted.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> writes;
};

struct FramingCase {
    // Becomes the last part of the gtest name, so it may hold letters, digits and underscores and
    // must differ from the other rows.
    const char* name;
    std::string request;
    Scripted script;
    std::string answer;  // Date masked
};

class Framing : public ServerFixture, public ::testing::WithParamInterface<FramingCase> {};

// Compares every byte of the answer, so a header line out of place fails as surely as a wrong
// length. The expected order is the handler's own headers sorted by name, then Date,
// Content-Length, Content-Type, Connection and Transfer-Encoding, each where it applies.
TEST_P(Framing, IsExact) {
    const FramingCase& c = GetParam();
    // The lambda is itself a coroutine: its capture lives in the lambda object, not in the
    // coroutine frame, so that object has to outlive the task it returns.
    startServer([&c](server::ResponseWriter& w, server::Request&) -> runtime::Task<void> {
        // Adding instead of replacing keeps earlier values: Accept with a1 and accept with a2 end
        // up as two Accept lines.
        for (const auto& [name, value] : c.script.headers) w.header().add(name, value);
        // Status 0 skips the call, and those rows expect the 200 that the server fills in.
        if (c.script.status) w.writeHeader(c.script.status);
        for (const auto& piece : c.script.writes) co_await w.write(piece);
    });
    EXPECT_EQ(maskDate(exchange(c.request)), c.answer);
}

// Asks for the close, so the answers expected for it carry a Connection: close line and their end
// does not depend on an idle timeout.
const std::string get11 = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string head11 = "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// HTTP/1.0 has no chunked coding, so a body of unknown length can end only with the connection. No
// keep-alive is asked for either.
const std::string get10 = "GET / HTTP/1.0\r\n\r\n";
// The line expected when the handler wrote plain text and set neither a Content-Type nor a
// Content-Encoding.
const std::string text = "Content-Type: text/plain; charset=utf-8\r\n";
const std::string s600(600, 'x');

INSTANTIATE_TEST_SUITE_P(
    Server, Framing,
    ::testing::Values(
        FramingCase{
            "ShortBodyGetsAComputedLength",
            get11,
            {0, {}, {"hel", "lo"}},
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\n" + text + "Connection: close\r\n\r\nhello"},
        FramingCase{"EmptyBodyHasLengthZeroAndNoType",
                    get11,
                    {200, {}, {}},
                    "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        FramingCase{"RelayedHeadersSortedOneLinePerValue",
                    get11,
                    {201,
                     {{"x-b", "2"},
                      {"Accept", "a1"},
                      {"X-A", "1"},
                      {"accept", "a2"},
                      {"X-Line", "a\r\nb"},
                      {"Bad Name", "v"},
                      {"Content-Type", "application/json"}},
                     {"{}"}},
                    "HTTP/1.1 201 Created\r\nAccept: a1\r\nAccept: a2\r\nContent-Type: application/json\r\n"
                    "X-A: 1\r\nX-B: 2\r\nX-Line: a  b\r\nDate: *\r\nContent-Length: 2\r\nConnection: "
                    "close\r\n\r\n{}"},
        FramingCase{"RelayedDateIsKept",
                    get11,
                    {200, {{"Date", "yesterday"}}, {"a"}},
                    "HTTP/1.1 200 OK\r\nDate: yesterday\r\nContent-Length: 1\r\n" + text +
                        "Connection: close\r\n\r\na"},
        FramingCase{"LongBodyIsChunkedForHttp11",
                    get11,
                    {0, {}, {s600}},
                    "HTTP/1.1 200 OK\r\nDate: *\r\n" + text +
                        "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "258\r\n" +
                        s600 + "\r\n0\r\n\r\n"},
        FramingCase{"LongBodyRunsToTheCloseForHttp10",
                    get10,
                    {0, {}, {s600}},
                    "HTTP/1.0 200 OK\r\nDate: *\r\n" + text + "\r\n" + s600},
        FramingCase{"DeclaredLengthIsRelayed",
                    get11,
                    {200, {{"Content-Length", "600"}}, {s600}},
                    "HTTP/1.1 200 OK\r\nContent-Length: 600\r\nDate: *\r\n" + text +
                        "Connection: close\r\n\r\n" + s600},
        FramingCase{
            "ShortBodyOfDeclaredLengthStops",
            get11,
            {200, {{"Content-Length", "10"}}, {"12345"}},
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: *\r\n" + text + "Connection: close\r\n\r\n12345"},
        FramingCase{
            "HeadCountsTheBodyButSendsNone",
            head11,
            {0, {}, {"hello"}},
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\n" + text + "Connection: close\r\n\r\n"},
        FramingCase{"EmptyHeadAnswerHasNoLength",
                    head11,
                    {0, {}, {}},
                    "HTTP/1.1 200 OK\r\nDate: *\r\nConnection: close\r\n\r\n"},
        FramingCase{"NoContentCarriesNoFraming",
                    get11,
                    {204, {{"Content-Length", "0"}}, {}},
                    "HTTP/1.1 204 No Content\r\nDate: *\r\nConnection: close\r\n\r\n"},
        FramingCase{"NotModifiedDropsTypeAndLength",
                    get11,
                    {304, {{"Content-Length", "5"}, {"Content-Type", "text/html"}, {"Etag", "\"v\""}}, {}},
                    "HTTP/1.1 304 Not Modified\r\nEtag: \"v\"\r\nDate: *\r\nConnection: close\r\n\r\n"},
        FramingCase{
            "TrailerForcesChunksAndIsResent",
            get11,
            {200, {{"Trailer", "X-Sum"}, {"X-Sum", "42"}}, {"abc"}},
            "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nX-Sum: 42\r\nDate: *\r\n" + text +
                "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 42\r\n\r\n"},
        // Trailer lines are written as head lines are: sorted, one line each, values flattened and trimmed.
        FramingCase{"TrailersResentOnceLikeHeadLines",
                    get11,
                    {200, {{"Trailer", "x-b, X-A, x-b"}, {"X-B", " 2 "}, {"X-A", "1\r\n"}}, {"abc"}},
                    "HTTP/1.1 200 OK\r\nTrailer: x-b, X-A, x-b\r\nX-A: 1\r\nX-B: 2\r\nDate: *\r\n" + text +
                        "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-A: "
                        "1\r\nX-B: 2\r\n\r\n"},
        FramingCase{
            "HtmlIsSniffed",
            get11,
            {0, {}, {"  <HTML><body>x</body>"}},
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 22\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Connection: close\r\n\r\n  <HTML><body>x</body>"},
        FramingCase{"EncodedBodyIsNotSniffed",
                    get11,
                    {0, {{"Content-Encoding", "gzip"}}, {"\x1f\x8b\x08"}},
                    "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nDate: *\r\nContent-Length: "
                    "3\r\nConnection: close\r\n\r\n\x1f\x8b\x08"},
        FramingCase{
            "UnknownStatusGetsAGeneratedReason",
            get11,
            {299, {}, {}},
            "HTTP/1.1 299 status code 299\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        FramingCase{"RelayedKeepAliveGivesWayToClose",
                    get11,
                    {200, {{"Connection", "keep-alive"}}, {}},
                    "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// Nothing reaches the client while fewer than 512 body bytes are known and the body goes on; the head
// and those bytes leave together once the 512th byte arrives.
TEST_F(ServerFixture, HeadWaitsFor512BodyBytes) {
    // Writes 511 bytes at 0 ms, one short of the threshold, the 512th at about 400 ms, and returns
    // at about 800 ms. The client's two 300 ms reads fall on either side of the second write, and
    // both are over before the handler returns.
    startServer([](server::ResponseWriter& w, server::Request&) -> runtime::Task<void> {
        runtime::Loop& loop = *runtime::Loop::current();
        co_await w.write(std::string(511, 'a'));
        co_await runtime::sleepFor(loop, 400ms);
        co_await w.write("b");
        co_await runtime::sleepFor(loop, 400ms);
    });
    const int fd = connect();
    ASSERT_GE(fd, 0);
    testnet::sendAll(fd, get11);
    EXPECT_EQ(testnet::readAtLeast(fd, 1, 300ms), "");
    const std::string first = testnet::readAtLeast(fd, 512 + 60, 300ms);
    // Hex 200 is 512: both writes have to arrive as a single chunk right behind the head, not as
    // 511 bytes and 1.
    EXPECT_NE(first.find("Transfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(511, 'a') + "b\r\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("0\r\n\r\n"), std::string::npos);  // the body has not ended yet
    EXPECT_NE(testnet::readUntilClose(fd, 2s).find("0\r\n\r\n"), std::string::npos);
    ::close(fd);
}

// The chunks after the first gather up to 2048 bytes; a large write goes out as one chunk of its own.
TEST_F(ServerFixture, LaterChunksGatherUpTo2048Bytes) {
    // The 512 bytes of a reach the threshold and form the first chunk. The 5000 bytes of b fill
    // two chunks of 2048 and leave 904; the write of c gives 1144 bytes to complete the third, and
    // its other 3856, hex f10, go out as one chunk.
    startServer([](server::ResponseWriter& w, server::Request&) -> runtime::Task<void> {
        co_await w.write(std::string(512, 'a'));
        for (int i = 0; i < 5; ++i) co_await w.write(std::string(1000, 'b'));
        co_await w.write(std::string(5000, 'c'));
    });
    const std::string answer = exchange(get11);
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "200\r\n" + std::string(512, 'a') + "\r\n" +                               //
                        "800\r\n" + std::string(2048, 'b') + "\r\n" +                          //
                        "800\r\n" + std::string(2048, 'b') + "\r\n" +                          //
                        "800\r\n" + std::string(904, 'b') + std::string(1144, 'c') + "\r\n" +  // topped up
                        "f10\r\n" + std::string(3856, 'c') + "\r\n" + "0\r\n\r\n");
}

// A write that says it holds the body's last bytes ends the chunks at once: the whole answer reaches
// the client while the handler has not returned yet, the bytes on the wire as if the end had come when
// it did. The last piece can be the first one, a large one of its own or one gathered with others.
struct LastWriteCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> writes;  // the last one with `last`
    // Its size also tells the test how many bytes to wait for after the head.
    std::string body;                 // as chunked on the wire, with the end
};

// gtest finds this through the namespace of the argument, so it has to stay beside the struct.
// Without it a case would be printed as its raw bytes, which include pointers.
void PrintTo(const LastWriteCase& c, std::ostream* os) {
    *os << c.name;
}

class LastWrite : public ServerFixture, public ::testing::WithParamInterface<LastWriteCase> {};

// The handler stays asleep for 600 ms after its last write while the client gives up after 300 ms
// of silence. An end of body held back until the handler returned would therefore be missing from
// what was read, and the comparison would fail.
TEST_P(LastWrite, EndsTheBodyWithoutWaitingForTheHandler) {
    const LastWriteCase& c = GetParam();
    startServer([&c](server::ResponseWriter& w, server::Request&) -> runtime::Task<void> {
        for (const auto& [name, value] : c.headers) w.header().add(name, value);
        // The flag is true for the final index alone: with three pieces the calls pass false,
        // false, true. A case without pieces would never announce the end.
        for (size_t i = 0; i < c.writes.size(); ++i) co_await w.write(c.writes[i], i + 1 == c.writes.size());
        co_await runtime::sleepFor(*runtime::Loop::current(), 600ms);
    });
    const int fd = connect();
    ASSERT_GE(fd, 0);
    testnet::sendAll(fd, get11);
    std::string answer;
    // Stops by count, since waiting for the close would also wait for the handler. For the case
    // First that is the head plus 612 bytes: 5 for the size line, 600 of data, 2 for the line
    // break and 5 for the end. The search for the blank line must be tested first, because npos +
    // 4 wraps round to a small number.
    while (answer.find("\r\n\r\n") == std::string::npos ||
           answer.size() < answer.find("\r\n\r\n") + 4 + c.body.size()) {
        const std::string more = testnet::readAtLeast(fd, 1, 300ms);
        // Nothing within 300 ms: leave the loop and let the checks below show what did arrive.
        if (more.empty()) break;
        answer += more;
    }
    ::close(fd);
    const size_t bodyAt = answer.find("\r\n\r\n");
    // Ends the test here when no whole head came; otherwise npos + 4 would wrap to 3 and the
    // comparison would start inside the status line.
    ASSERT_NE(bodyAt, std::string::npos) << answer;
    // Takes everything up to the end of what was read, so surplus bytes read after the closing
    // chunk fail as well.
    EXPECT_EQ(answer.substr(bodyAt + 4), c.body);
}

// Each case opens with 600 bytes, past the threshold, so the answer is chunked even where that one
// write is the entire body. Hex 1388 is 5000, the large piece sent alone; ab and cd are gathered
// into one chunk of 4 by the last write.
INSTANTIATE_TEST_SUITE_P(
    Pieces, LastWrite,
    ::testing::Values(
        LastWriteCase{"First", {}, {s600}, "258\r\n" + s600 + "\r\n0\r\n\r\n"},
        LastWriteCase{"LargeOfItsOwn",
                      {},
                      {s600, std::string(5000, 'c')},
                      "258\r\n" + s600 + "\r\n1388\r\n" + std::string(5000, 'c') + "\r\n0\r\n\r\n"},
        LastWriteCase{"Gathered", {}, {s600, "ab", "cd"}, "258\r\n" + s600 + "\r\n4\r\nabcd\r\n0\r\n\r\n"},
        LastWriteCase{"WithTrailers",
                      {{"Trailer", "X-Sum"}, {"X-Sum", "42"}},
                      {s600},
                      "258\r\n" + s600 + "\r\n0\r\nX-Sum: 42\r\n\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
