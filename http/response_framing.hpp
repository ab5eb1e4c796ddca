// How an upstream's answer is framed, whether its connection may be kept, and the header edits that
// come with reading it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response_head.hpp"

namespace http {

enum class ResponseBodyKind {
    None,        // nothing follows the head
    Length,      // exactly `length` bytes follow
    Chunked,     // chunked transfer coding
    UntilClose,  // the body runs until the upstream closes the connection
};

struct ResponseBodyPlan {
    ResponseBodyKind kind = ResponseBodyKind::None;
    int64_t length = 0;  // for Length: the byte count on the wire (compressed, when gunzip is set)
    // The connection must not carry another exchange: the answer asked for closing, is of a version
    // that closes by default, ends its body by closing, or switched protocols.
    bool close = false;
    bool gunzip = false;  // the body is gzip that the transport asked for and decodes itself
    std::string error;    // empty on success; else the framing contradicts itself and nothing may be read
    bool ok() const { return error.empty(); }
};

// Interim answers are passed over while waiting for the final one; 101 ends the exchange, since the
// connection speaks another protocol from then on.
bool isInterim(int code);

// Decides the body of the answer to a request with this method and edits the head's header set the way
// the answer reaches the caller (RFC 9112 sections 6 and 9.3):
//   - Transfer-Encoding always leaves the set; in HTTP/1.1 exactly one value, "chunked" in any case,
//     is allowed (HTTP/1.0 knows no transfer codings, so there it frames nothing);
//   - a chunked body takes Content-Length and Trailer out; a Trailer naming a framing field is an error;
//   - repeated Content-Length values that agree once trimmed become one, differing ones are an error,
//     and one that is not a decimal count is an error where it frames the body;
//   - HTTP/1.1 with Connection close closes and drops the Connection header; HTTP/1.0 (and below)
//     closes unless Connection holds keep-alive, and keeps the header;
//   - Pragma: no-cache as the first value, with no Cache-Control, adds Cache-Control: no-cache;
//   - the answer to HEAD, 1xx, 204 and 304 answers, and a Content-Length of 0 have no body;
//   - when transportAddedGzip (the transport, not the client, asked for gzip), the answer has a body and
//     the first Content-Encoding is gzip in any case, the body is decoded and Content-Encoding and
//     Content-Length leave the set.
// After an error the header set is partly edited and the answer must be dropped.
ResponseBodyPlan planResponseBody(ResponseHead& head, std::string_view requestMethod,
                                  bool transportAddedGzip);

}  // namespace http
