#include "http/header_lines.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(HeaderLines, SortedOneLinePerValue) {
    http::HeaderSet h;
    h.add("x-b", "2");
    h.add("Accept", "text/html");
    h.add("X-A", "1");
    h.add("accept", "*/*");
    h.add("X-Empty", "");
    h.addParsed("x-c", "3");
    h.set("X-C", "three");                   // replaced after it was added: the line written is the new one
    std::string out = "GET / HTTP/1.1\r\n";  // appended to, never replaced
    http::appendHeaderLines(out, h);
    EXPECT_EQ(out,
              "GET / HTTP/1.1\r\n"
              "Accept: text/html\r\n"
              "Accept: */*\r\n"
              "X-A: 1\r\n"
              "X-B: 2\r\n"
              "X-C: three\r\n"
              "X-Empty: \r\n");
}

TEST(HeaderLines, ValuesAreFlattenedAndTrimmed) {
    struct Case {
        const char *value, *line;
    } cases[] = {
        {"a\r\nInjected: yes", "X: a  Injected: yes\r\n"},
        {"a\nb\rc", "X: a b c\r\n"},
        {" \t padded \t ", "X: padded\r\n"},
        {"\r\nlead", "X: lead\r\n"},
        {"trail\r\n", "X: trail\r\n"},
        {"in  side", "X: in  side\r\n"},
    };
    for (const auto& c : cases) {
        http::HeaderSet h;
        h.add("X", c.value);
        std::string out;
        http::appendHeaderLines(out, h);
        EXPECT_EQ(out, c.line) << c.value;

        // A set whose fields all came from a parser goes out as it stands, until one is set by hand.
        http::HeaderSet parsed;
        parsed.addParsed("A", "parsed");
        parsed.set("X", "clean");
        parsed.set("X", c.value);
        out.clear();
        http::appendHeaderLines(out, parsed);
        EXPECT_EQ(out, std::string("A: parsed\r\n") + c.line) << c.value;
    }
}

TEST(HeaderLines, BadNamesAndExcludedNamesAreLeftOut) {
    http::HeaderSet h;
    h.add("Good", "1");
    h.add("Bad Name", "2");
    h.add("Bad:Name", "3");
    h.add("Bäd", "4");
    h.add("Content-Length", "5");
    h.add("Host", "h");
    h.add("Trailer", "X");
    static constexpr std::array<std::string_view, 3> kSkip = {"Host", "content-length", "TRAILER"};
    std::string out;
    http::appendHeaderLines(out, h, kSkip);
    EXPECT_EQ(out, "Good: 1\r\n");
}

TEST(HeaderLines, ValueContainsToken) {
    struct Case {
        const char *value, *token;
        bool contains;
    } cases[] = {
        {"close", "close", true},
        {"Close", "close", true},
        {"keep-alive, close", "close", true},
        {"keep-alive,close", "close", true},
        {" \tclose\t ", "close", true},
        {"upgrade ,  CLOSE , x", "close", true},
        {"keep-alive", "close", false},
        {"closed", "close", false},
        {"not-close", "close", false},
        {"clo se", "close", false},
        {"", "close", false},
        {"a,,b", "", false},
        {"100-continue", "100-continue", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::headerValueContainsToken(c.value, c.token), c.contains)
            << c.value << " / " << c.token;
    }
}

// What the server resends after a chunked body, and what an upstream may not declare.
TEST(HeaderLines, DeclaredTrailers) {
    using L = std::vector<std::string>;
    const http::DeclaredTrailers d =
        http::declaredTrailers({"x-sum, Expires,,x-SUM", " content-length ,X-Other", "Trailer, expires"});
    EXPECT_EQ(d.names, (L{"X-Sum", "Expires", "X-Other"}));
    EXPECT_EQ(d.framing, (L{"Content-Length", "Trailer"}));

    const http::DeclaredTrailers none = http::declaredTrailers({"", " , "});
    EXPECT_TRUE(none.names.empty());
    EXPECT_TRUE(none.framing.empty());
}

// The one transfer coding a reader of either direction can frame a body by.
TEST(HeaderLines, OnlyChunked) {
    struct Row {
        std::vector<std::string> codings;
        bool only;
    };
    const Row rows[] = {
        {{"chunked"}, true},
        {{"Chunked"}, true},
        {{}, false},
        {{"gzip"}, false},
        {{"gzip, chunked"}, false},  // a list in one value is another coding before chunked
        {{"chunked", "chunked"}, false},
        {{"gzip", "chunked"}, false},
        {{"chunked "}, false},  // values arrive trimmed; a blank left over is no exact match
    };
    for (const Row& r : rows) {
        http::ValueList list;
        for (const std::string& c : r.codings) list.push_back(c);
        EXPECT_EQ(http::onlyChunked(r.codings), r.only) << ::testing::PrintToString(r.codings);
        EXPECT_EQ(http::onlyChunked(list), r.only) << ::testing::PrintToString(r.codings);
    }
}

TEST(HeaderLines, PersistsByVersion) {
    struct Row {
        bool http11;
        std::vector<std::string> connection;  // empty: no Connection header
        bool persists;
    };
    const Row rows[] = {
        {true, {}, true},
        {true, {"keep-alive"}, true},
        {true, {"Keep-Alive, CLOSE"}, false},
        {true, {"upgrade", "close"}, false},  // any value of the header
        {true, {"closed"}, true},             // a token, not a prefix
        {false, {}, false},
        {false, {"close"}, false},
        {false, {"Keep-Alive"}, true},
        {false, {"te", "keep-alive"}, true},
        {false, {"keep-alive, close"}, true},  // an answer's keep-alive is taken as it stands
    };
    for (const Row& r : rows) {
        http::ValueList list;
        for (const std::string& v : r.connection) list.push_back(v);
        EXPECT_EQ(http::persistsByVersion(r.http11, r.connection.empty() ? nullptr : &list), r.persists)
            << r.http11 << ' ' << ::testing::PrintToString(r.connection);
    }
}

// Repeated lengths: one when they agree, the first differing one named when they do not.
TEST(HeaderLines, CollapseContentLengths) {
    struct Row {
        std::vector<std::string> values;
        std::string after;      // the list afterwards, joined by '|'
        std::string differing;  // "-": they agree
    };
    const Row rows[] = {
        {{"5"}, "5", "-"},
        {{"5", "5"}, "5", "-"},
        {{"5", " 5\t"}, "5", "-"},
        {{" 5 ", "5", "5"}, "5", "-"},  // the one left is trimmed
        {{"5", "6"}, "5|6", "6"},
        {{"5", "5", "6", "7"}, "5|5|6|7", "6"},  // the first that differs, the list untouched
        {{"5", "05"}, "5|05", "05"},             // text, not numbers
        {{"5, 5"}, "5, 5", "-"},                 // a list in one value is for the parser to refuse
        {{}, "", "-"},
    };
    for (const Row& r : rows) {
        http::ValueList list;
        for (const std::string& v : r.values) list.push_back(v);
        const std::string_view* differing = http::collapseContentLengths(list);
        std::string after;
        for (size_t i = 0; i < list.size(); ++i) after += (i ? "|" : "") + std::string(list[i]);
        EXPECT_EQ(after, r.after) << ::testing::PrintToString(r.values);
        EXPECT_EQ(differing ? std::string(*differing) : "-", r.differing)
            << ::testing::PrintToString(r.values);
    }
}

}  // namespace
