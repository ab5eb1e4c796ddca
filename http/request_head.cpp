#include "http/request_head.hpp"

#include "http/field_syntax.hpp"
#include "http/header_lines.hpp"
#include "http/host_port.hpp"
#include "http/pragma.hpp"
#include "http/request_line.hpp"
#include "http/text.hpp"
#include "http/version.hpp"

namespace http {

namespace {

std::string answer(std::string_view statusLine, std::string_view body) {
    std::string out;
    out.reserve(statusLine.size() + body.size() + 80);
    out.append("HTTP/1.1 ").append(statusLine);
    out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    out.append(body);
    return out;
}

// The reasoned answers: "<code> <text>: <reason>" in the status line and again as the body.
std::string reasonedAnswer(std::string_view status, std::string_view reason) {
    std::string text(status);
    text.append(": ").append(reason);
    return answer(text, text);
}

}  // namespace

RequestHeadResult parseRequestHead(RequestHeadState& state, std::string_view bytes) {
    while (true) {
        const LineScanner::Next next = state.lines_.next(bytes);
        if (next.status == LineScanner::Status::TooLong) return Reject{RejectKind::TooLarge};
        if (next.status == LineScanner::Status::NeedMore) return NeedMore{};
        RequestHeadResult r = state.takeLine(next.line, next.end);
        if (!std::holds_alternative<NeedMore>(r)) return r;
    }
}

// NeedMore here means "line taken, go on".
RequestHeadResult RequestHeadState::takeLine(std::string_view line, size_t end) {
    if (!haveRequestLine_) {
        // RFC 9112 section 2.2: a server should ignore at least one empty line before the request line,
        // which some clients send after a POST body.
        if (line.empty()) return NeedMore{};
        const std::optional<RequestLine> rl = parseRequestLine(line);
        if (!rl) return Reject{RejectKind::Malformed};
        head_.method = rl->method;
        head_.target = rl->target;
        head_.versionMajor = rl->versionMajor;
        head_.versionMinor = rl->versionMinor;
        haveRequestLine_ = true;
        return NeedMore{};
    }
    if (line.empty()) return finish(end);

    sawField_ = true;
    const FieldLine f = parseFieldLine(line);
    switch (f.status) {
        case FieldLineStatus::Malformed:
            return Reject{RejectKind::Malformed};
        case FieldLineStatus::InvalidName:
            // Ranked below the faults that later lines or the whole head may still show; see finish().
            invalidName_ = true;
            return NeedMore{};
        case FieldLineStatus::InvalidValue:
            invalidValue_ = true;
            break;
        case FieldLineStatus::Ok:
            break;
    }
    // The name is a token here, so comparing without case is what comparing canonical forms would be;
    // the set canonicalises the names it keeps itself.
    if (equalsIgnoreCase(f.name, "Host")) {
        if (++hostLines_ == 1) head_.host = f.value;
    } else if (equalsIgnoreCase(f.name, "Transfer-Encoding")) {
        head_.transferEncoding.emplace_back(f.value);
    } else if (f.status == FieldLineStatus::Ok) {
        head_.headers.addParsed(f.name, f.value);
    } else {
        head_.headers.add(f.name, f.value);
    }
    return NeedMore{};
}

// The checks that need the whole head, in the order that decides which answer a head with several faults
// gets: framing first (it decides where the next request starts), then the version, then Host, then
// the field syntax faults noted on the way.
RequestHeadResult RequestHeadState::finish(size_t consumed) {
    RequestHead& h = head_;
    if (hostLines_ > 1) return Reject{RejectKind::Malformed};

    addNoCacheFromPragma(h.headers);

    const bool is11 = atLeast11(h.versionMajor, h.versionMinor);
    // Transfer-Encoding means nothing in HTTP/1.0 (RFC 9112 section 6.1), so such a request is framed by
    // its Content-Length alone. In 1.1 we decode exactly one coding, chunked: anything else would leave us
    // unable to find the end of the body.
    if (is11 && !h.transferEncoding.empty()) {
        if (!onlyChunked(h.transferEncoding)) {
            return Reject{RejectKind::UnsupportedTransferEncoding};
        }
        h.framing = BodyFraming::Chunked;
    }

    if (h.framing == BodyFraming::Chunked) {
        // RFC 9112 section 6.3: chunked overrides Content-Length, which must not be forwarded.
        h.headers.erase("Content-Length");
    } else if (auto* lengths = h.headers.values("Content-Length")) {
        if (collapseContentLengths(*lengths) != nullptr) return Reject{RejectKind::Malformed};
        h.contentLength = parseContentLength(lengths->front());
        if (!h.contentLength) return Reject{RejectKind::Malformed};
        if (*h.contentLength > 0) h.framing = BodyFraming::Length;
    }

    h.http2Preface =
        h.method == "PRI" && h.target == "*" && h.versionMajor == 2 && h.versionMinor == 0 && !sawField_;
    if (h.versionMajor != 1 && !h.http2Preface) return Reject{RejectKind::UnsupportedVersion};
    // RFC 9112 section 3.2: every HTTP/1.1 request names its host; CONNECT names it in the target.
    if (is11 && hostLines_ == 0 && h.method != "CONNECT" && !h.http2Preface) {
        return Reject{RejectKind::MissingHost};
    }
    if (hostLines_ == 1 && !isValidHost(h.host)) return Reject{RejectKind::MalformedHost};
    if (invalidName_) return Reject{RejectKind::InvalidHeaderName};
    if (invalidValue_) return Reject{RejectKind::InvalidHeaderValue};

    // From a client, "close" wins even over an HTTP/1.0 "keep-alive" listed beside it.
    const auto* connection = h.headers.values("Connection");
    h.closeRequested =
        !persistsByVersion(is11, connection) || anyValueContainsToken(connection, "close") || h.http2Preface;
    if (!is11) h.keepAliveRequested = !h.closeRequested;

    // RFC 9110 section 10.1.1: 100-continue is the only expectation defined; any other cannot be met.
    // Only the first Expect value is read, as the client side of the service does too.
    const std::string_view expect = h.headers.first("Expect");
    h.expectContinue = headerValueContainsToken(expect, "100-continue");
    h.expectOther = !expect.empty() && !h.expectContinue;
    return Complete{consumed, std::move(h)};
}

std::string rejectionResponse(Reject reject) {
    switch (reject.kind) {
        case RejectKind::TooLarge:
            return answer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        case RejectKind::UnsupportedTransferEncoding:
            return answer("501 Not Implemented", "Unsupported transfer encoding");
        case RejectKind::MissingHost:
            return reasonedAnswer("400 Bad Request", "missing required Host header");
        case RejectKind::MalformedHost:
            return reasonedAnswer("400 Bad Request", "malformed Host header");
        case RejectKind::InvalidHeaderName:
            return reasonedAnswer("400 Bad Request", "invalid header name");
        case RejectKind::InvalidHeaderValue:
            return reasonedAnswer("400 Bad Request", "invalid header value");
        case RejectKind::UnsupportedVersion:
            return reasonedAnswer("505 HTTP Version Not Supported", "unsupported protocol version");
        case RejectKind::Malformed:
            break;
    }
    return answer("400 Bad Request", "400 Bad Request");
}

}  // namespace http
