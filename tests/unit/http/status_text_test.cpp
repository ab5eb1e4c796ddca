/*
 * Checks the phrase lookup for a status code and the writer that appends a whole status line to a
 * string. The table kKnown is the reference for the lookup, and a code missing from it is expected
 * to give an empty text. The status line cases then show what the writer puts in place of a
 * missing phrase, so both listed and unlisted codes are covered on each side.
 */
#include "http/status_text.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

// Every code the server knows, with its phrase; every other code must have none.
const std::map<int, std::string_view> kKnown = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Walks past both ends of the three-digit codes, so an extra phrase is caught as well as a missing
// or misspelt one: 306 lies between listed codes and must still give nothing, as must -1 and 1000.
TEST(StatusText, KnowsExactlyTheListedCodesWithTheirNames) {
    // A map keeps only the first row for a key, so a row mistyped as another's code would leave 61
    // entries.
    ASSERT_EQ(kKnown.size(), 62u);  // guards the table above against a lost or doubled row
    for (int code = -1; code <= 1000; ++code) {
        const auto it = kKnown.find(code);
        EXPECT_EQ(http::statusText(code), it == kKnown.end() ? std::string_view() : it->second) << code;
    }
}

// An unlisted code gets the phrase "status code N" with N unpadded, although the code field is
// padded: 42 gives "042" in the field and "42" in the phrase.
TEST(StatusText, StatusLines) {
    struct Case {
        int major, minor, code;
        const char* line;
    } cases[] = {
        {1, 1, 200, "HTTP/1.1 200 OK\r\n"},
        {1, 0, 404, "HTTP/1.0 404 Not Found\r\n"},
        {1, 1, 418, "HTTP/1.1 418 I'm a teapot\r\n"},
        {1, 1, 299, "HTTP/1.1 299 status code 299\r\n"},
        {1, 1, 306, "HTTP/1.1 306 status code 306\r\n"},
        {1, 0, 599, "HTTP/1.0 599 status code 599\r\n"},
        {1, 1, 42, "HTTP/1.1 042 status code 42\r\n"},  // the code field is always three digits
        {1, 1, 0, "HTTP/1.1 000 status code 0\r\n"},
        // Past one digit a version part, or three the code, the numbers are written as they are.
        {2, 10, 200, "HTTP/2.10 200 OK\r\n"},
        {1, 1, 1000, "HTTP/1.1 1000 status code 1000\r\n"},
    };
    for (const auto& c : cases) {
        // Text already in the string must survive, which proves that the writer appends and does
        // not clear its output first.
        std::string line = "before ";
        http::appendStatusLine(line, c.major, c.minor, c.code);
        EXPECT_EQ(line, std::string("before ") + c.line) << c.code;
    }
}

}  // namespace
