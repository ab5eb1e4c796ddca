#include "http/response_framing.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "http/header_lines.hpp"
#include "http/pragma.hpp"
#include "http/status_body.hpp"
#include "http/text.hpp"

namespace http {

namespace {

std::string checkTrailerNames(const ValueList& values) {
    const DeclaredTrailers declared = declaredTrailers(values);
    if (declared.framing.empty()) return {};
    return "invalid trailer field " + quoteForDescription(declared.framing.front());
}

// Transfer-Encoding: taken out of the set whatever it says. Sets `chunked` when it frames the body.
std::string takeTransferEncoding(ResponseHead& head, bool& chunked) {
    const auto* te = head.headers.values("Transfer-Encoding");
    if (te == nullptr) return {};
    const ValueList codings = *te;
    head.headers.erase("Transfer-Encoding");
    // RFC 9112 section 6.1: an HTTP/1.0 recipient must treat the field as absent.
    if (!head.atLeast11()) return {};
    if (!onlyChunked(codings)) {
        if (codings.size() == 1)
            return "unsupported transfer encoding " + quoteForDescription(codings.front());
        std::string out = "more than one transfer encoding:";
        for (const std::string_view c : codings) out += " " + quoteForDescription(c);
        return out;
    }
    chunked = true;
    return {};
}

}  // namespace

bool isInterim(int code) {
    return isInformational(code) && code != 101;
}

ResponseBodyPlan planResponseBody(ResponseHead& head, std::string_view requestMethod,
                                  bool transportAddedGzip) {
    ResponseBodyPlan plan;
    HeaderSet& h = head.headers;

    bool chunked = false;
    if (plan.error = takeTransferEncoding(head, chunked); !plan.error.empty()) return plan;
    if (chunked) {
        if (const auto* trailer = h.values("Trailer")) {
            if (plan.error = checkTrailerNames(*trailer); !plan.error.empty()) return plan;
            h.erase("Trailer");
        }
    }

    // Differing lengths are refused even where the length frames nothing (RFC 9112 section 6.3, point 5).
    if (auto* lengths = h.values("Content-Length")) {
        if (const std::string_view* differing = collapseContentLengths(*lengths)) {
            plan.error = "conflicting Content-Length values " + quoteForDescription(lengths->front()) +
                         " and " + quoteForDescription(*differing);
            return plan;
        }
    }

    plan.close = !persistsByVersion(head.atLeast11(), h.values("Connection"));
    // An HTTP/1.0 answer keeps its Connection header, whatever it says.
    if (plan.close && head.atLeast11()) h.erase("Connection");

    addNoCacheFromPragma(h);

    // RFC 9112 section 6.3, points 1 to 3, in order.
    const int code = head.statusCode;
    if (requestMethod == "HEAD" || !statusAllowsBody(code)) {
        plan.kind = ResponseBodyKind::None;
        // After a protocol switch the bytes on the connection are no longer HTTP/1.1.
        if (code == 101) plan.close = true;
    } else if (chunked) {
        plan.kind = ResponseBodyKind::Chunked;
        h.erase("Content-Length");
    } else if (h.has("Content-Length")) {
        const std::string_view text = h.first("Content-Length");
        const std::optional<int64_t> n = parseContentLength(text);
        if (!n) {
            plan.error = "invalid Content-Length " + quoteForDescription(text);
            return plan;
        }
        plan.kind = *n == 0 ? ResponseBodyKind::None : ResponseBodyKind::Length;
        plan.length = *n;
    } else {
        plan.kind = ResponseBodyKind::UntilClose;
        plan.close = true;
    }

    if (transportAddedGzip && plan.kind != ResponseBodyKind::None &&
        equalsIgnoreCase(h.first("Content-Encoding"), "gzip")) {
        plan.gunzip = true;
        // The caller sees the decoded body, whose length nobody knows yet.
        h.erase("Content-Encoding");
        h.erase("Content-Length");
    }
    return plan;
}

}  // namespace http
