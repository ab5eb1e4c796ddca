// The incremental parser of an HTTP/1.x request head, and the answers the server writes when it refuses one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/header_set.hpp"
#include "http/line_scanner.hpp"

namespace http {

// 1 MiB for the head proper plus 4096 bytes of slack for the request line and the empty line.
inline constexpr size_t kMaxRequestHeadBytes = 1048576 + 4096;

enum class BodyFraming {
    None,     // no Content-Length (or 0) and not chunked: the request has no body
    Length,   // exactly contentLength bytes follow the head
    Chunked,  // chunked transfer coding
};

struct RequestHead {
    std::string method;  // a token, case kept
    std::string target;  // as received
    int versionMajor = 1;
    int versionMinor = 1;
    // Canonical names. Host and Transfer-Encoding are never in here (they are below); Content-Length is,
    // collapsed to one value, unless the body is chunked.
    HeaderSet headers;
    std::string host;  // the Host value, empty when none was sent (allowed for HTTP/1.0 and CONNECT)
    std::vector<std::string> transferEncoding;  // every Transfer-Encoding value, in order
    std::optional<int64_t> contentLength;
    BodyFraming framing = BodyFraming::None;
    bool closeRequested = false;      // the connection closes after the response
    bool keepAliveRequested = false;  // an HTTP/1.0 client that asked to keep the connection
    bool expectContinue = false;      // Expect holds 100-continue
    bool expectOther = false;         // an Expect the server cannot meet: it answers 417 and closes
    // "PRI * HTTP/2.0" with no fields: the HTTP/2 connection preface sent to an HTTP/1 server. It is let
    // through as a request, and closeRequested is set so the connection ends after its answer.
    bool http2Preface = false;
};

// Why a head is refused; each has its fixed answer, rejectionResponse().
enum class RejectKind {
    TooLarge,                     // 431
    UnsupportedTransferEncoding,  // 501
    MissingHost,                  // 400 with a reason, as the next three
    MalformedHost,
    InvalidHeaderName,
    InvalidHeaderValue,
    UnsupportedVersion,  // 505
    Malformed,           // plain 400: every other syntax fault
};

struct Complete {
    size_t consumed;  // bytes of the head, leading empty lines included; the body starts here
    RequestHead head;
};
struct NeedMore {};
struct Reject {
    RejectKind kind;
};
using RequestHeadResult = std::variant<Complete, NeedMore, Reject>;

// The progress of one head through repeated parseRequestHead calls. Complete lines are taken apart as
// soon as they arrive and never looked at again, and the line scanner resumes its search where it
// stopped, so a head trickled in one byte at a time costs linear time in all.
class RequestHeadState {
  public:
    explicit RequestHeadState(size_t limit = kMaxRequestHeadBytes) : lines_(limit) {}

  private:
    friend RequestHeadResult parseRequestHead(RequestHeadState& state, std::string_view bytes);

    RequestHeadResult takeLine(std::string_view line, size_t end);
    RequestHeadResult finish(size_t consumed);

    LineScanner lines_;
    bool haveRequestLine_ = false;
    bool sawField_ = false;
    int hostLines_ = 0;
    bool invalidName_ = false;
    bool invalidValue_ = false;
    RequestHead head_;
};

// `bytes` holds the head from its first byte: the same bytes as on the previous call on this state,
// with more appended. NeedMore asks for such a call; after Complete or Reject the state is spent, and the
// next request on the connection starts with a fresh one. A head that has not ended within the state's
// limit is TooLarge, decided as soon as that many bytes are there. Leading empty lines are skipped and
// count toward the limit; lines end in CRLF or a bare LF.
RequestHeadResult parseRequestHead(RequestHeadState& state, std::string_view bytes);

// The full answer the server writes for a refused head, status line to body. It always closes.
std::string rejectionResponse(Reject reject);

}  // namespace http
