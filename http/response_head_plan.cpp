#include "http/response_head_plan.hpp"

#include "http/header_lines.hpp"
#include "http/sniff.hpp"
#include "http/status_body.hpp"

namespace http {

namespace {

// Framing lines a bodiless answer must not carry: 304 describes a body it does not send, so its type
// goes as well; 204 and 1xx keep theirs.
std::vector<std::string_view> bodilessExclusions(int status) {
    if (status == 304) return {"Content-Type", "Content-Length", "Transfer-Encoding"};
    if (status == 204 || isInformational(status)) return {"Content-Length", "Transfer-Encoding"};
    return {};
}

void decideFraming(const ResponseHeadFacts& f, bool allowed, ResponseHeadPlan& plan) {
    if (f.headRequest || !allowed) {
        // No body goes out; a finished HEAD answer still tells the length its body would have had.
        if (f.headRequest && f.final && allowed && plan.trailers.empty() && !plan.relayedLength &&
            f.bodyBytes > 0) {
            plan.addedLength = f.bodyBytes;
        }
    } else if (plan.relayedLength) {
        plan.framing = OutFraming::Length;
    } else if (f.final && plan.trailers.empty()) {
        // The whole body is held, so it gets an exact length; trailers need chunks to follow it.
        plan.addedLength = f.held.size();
        plan.framing = OutFraming::Length;
    } else if (f.http11) {
        plan.framing = OutFraming::Chunked;
    } else {
        plan.framing = OutFraming::UntilClose;
        plan.closeAfter = true;
    }
}

void decideConnection(const ResponseHeadFacts& f, bool allowed, ResponseHeadPlan& plan) {
    const std::string_view relayed = f.headers.first("Connection");
    // A protocol switch cannot be followed here, so the connection ends with its answer.
    if (f.clientWantsClose || relayed == "close" || f.status == 101) plan.closeAfter = true;
    const bool lengthKnown = plan.relayedLength.has_value() || plan.addedLength.has_value();
    // An HTTP/1.0 client can only keep the connection when it can tell where the body ends.
    if (f.wants10KeepAlive && (f.headRequest || lengthKnown || !allowed)) {
        if (!f.headers.has("Connection") && !plan.closeAfter) plan.connection = "keep-alive";
    } else if (!f.http11) {
        plan.closeAfter = true;
    }
    // A relayed Connection header that does not say close would promise more than the server keeps.
    if (plan.closeAfter && !headerValueContainsToken(relayed, "close")) {
        plan.excluded.push_back("Connection");
        plan.connection = f.http11 ? "close" : "";
    }
}

}  // namespace

std::optional<std::uint64_t> relayedContentLength(int status, const HeaderSet& headers) {
    if (!statusAllowsBody(status) || !headers.has("Content-Length")) return std::nullopt;
    const auto n = parseContentLength(headers.first("Content-Length"));
    if (!n) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

ResponseHeadPlan planResponseHead(const ResponseHeadFacts& f) {
    const bool allowed = statusAllowsBody(f.status);
    ResponseHeadPlan plan;
    plan.closeAfter = f.closing;
    plan.excluded = bodilessExclusions(f.status);
    plan.relayedLength = relayedContentLength(f.status, f.headers);
    // Declared framing fields are left out: sent late, they would corrupt the message.
    if (const auto* names = f.headers.values("Trailer")) plan.trailers = declaredTrailers(*names).names;

    decideFraming(f, allowed, plan);
    decideConnection(f, allowed, plan);

    plan.addDate = !f.headers.has("Date");
    if (allowed && !f.headers.has("Content-Type") && f.headers.first("Content-Encoding").empty() &&
        !f.held.empty()) {
        plan.contentType = sniffContentType(f.held.substr(0, kSniffLength));
    }
    return plan;
}

}  // namespace http
