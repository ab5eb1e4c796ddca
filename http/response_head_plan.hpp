// What the head of a response the server writes says and how its body is framed, decided from the
// relayed header set, the request and the body bytes known so far. Pure: the caller writes the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_set.hpp"

namespace http {

// How the body of a response the server writes is delimited for the client.
enum class OutFraming {
    None,        // no body goes out (HEAD, 1xx, 204, 304)
    Length,      // exactly the declared or the computed length
    Chunked,     // chunked transfer coding, HTTP/1.1 only
    UntilClose,  // the body ends when the connection closes
};

struct ResponseHeadFacts {
    int status = 200;  // 100..999
    const HeaderSet& headers;
    bool headRequest = false;       // HEAD: body bytes are counted, none is sent
    bool http11 = true;             // the status line's version
    bool clientWantsClose = false;  // HTTP/1.0 without keep-alive, or "Connection: close"
    bool wants10KeepAlive = false;  // HTTP/1.0 with "Connection: keep-alive"
    bool closing = false;           // the connection was already bound to close after this response
    bool final = false;             // the handler is done: no body byte follows
    std::uint64_t bodyBytes = 0;    // body bytes the handler gave so far
    std::string_view held;          // body bytes held back for the head, the first of them sniffed
};

struct ResponseHeadPlan {
    OutFraming framing = OutFraming::None;
    std::optional<std::uint64_t> relayedLength;  // the Content-Length the relayed head declares and carries
    std::optional<std::uint64_t> addedLength;    // a Content-Length line of the writer's own
    bool closeAfter = false;                     // the connection closes after this response
    std::vector<std::string_view> excluded;      // relayed names left out of the head
    std::string_view connection;                 // a Connection line of the writer's own; empty: none
    bool addDate = false;                        // no Date was relayed, so the writer adds one
    std::string_view contentType;                // a sniffed Content-Type line; empty: none
    std::vector<std::string> trailers;           // canonical names to resend after a chunked body

    // The body length the head tells the client, relayed or added; it frames the body under
    // OutFraming::Length.
    std::optional<std::uint64_t> bodyLength() const { return relayedLength ? relayedLength : addedLength; }
};

// The body length a relayed head declares where that head will carry it: never for 1xx, 204 and 304
// answers, which lose the line, nor for a value that is not a decimal count.
std::optional<std::uint64_t> relayedContentLength(int status, const HeaderSet& headers);

// The plan's views name constant strings only, so it holds nothing of the facts once made.
ResponseHeadPlan planResponseHead(const ResponseHeadFacts& facts);

}  // namespace http
