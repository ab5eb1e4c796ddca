// Feeds arbitrary bytes to the response head parser, whole and in three pieces, then plans the body of every
// head it accepts; nothing may crash, hang or read out of bounds, how the bytes arrive must never change
// the outcome, and a plan must leave the header set the way its caller relies on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cuts.hpp"
#include "http/response_framing.hpp"
#include "http/response_head.hpp"

namespace {

// Whether two outcomes agree on everything a caller may act on, field by field.
bool same(const http::ResponseHeadResult& a, const http::ResponseHeadResult& b) {
    if (a.index() != b.index()) return false;
    if (const auto* f = std::get_if<http::ResponseFailed>(&a)) {
        return f->description == std::get<http::ResponseFailed>(b).description;
    }
    const auto* x = std::get_if<http::ResponseComplete>(&a);
    if (x == nullptr) return true;
    const auto& y = std::get<http::ResponseComplete>(b);
    const http::ResponseHead& h = x->head;
    const http::ResponseHead& g = y.head;
    return x->consumed == y.consumed && h.versionMajor == g.versionMajor &&
           h.versionMinor == g.versionMinor && h.statusCode == g.statusCode && h.reason == g.reason &&
           std::equal(h.headers.begin(), h.headers.end(), g.headers.begin(), g.headers.end(),
                      [](const http::HeaderField& p, const http::HeaderField& q) {
                          return p.name == q.name && p.values == q.values;
                      });
}

http::ResponseHeadResult parseWhole(std::string_view in, size_t limit) {
    http::ResponseHeadState state(limit);
    http::ResponseHeadResult r = http::parseResponseHead(state, in);
    if (const auto* c = std::get_if<http::ResponseComplete>(&r);
        c && (c->consumed == 0 || c->consumed > in.size() || c->consumed > limit)) {
        std::abort();
    }
    if (const auto* f = std::get_if<http::ResponseFailed>(&r)) {
        // A description goes into one log line.
        if (f->description.empty() || f->description.find_first_of("\r\n") != std::string::npos) std::abort();
    }
    return r;
}

// The same bytes arriving in three reads, each call seeing everything received so far.
http::ResponseHeadResult parseResumed(std::string_view in, size_t limit) {
    const auto [a, b] = fuzz::cutsOf(in);
    http::ResponseHeadState state(limit);
    http::ResponseHeadResult r = http::ResponseNeedMore{};
    for (const size_t end : {a, b, in.size()}) {
        if (!std::holds_alternative<http::ResponseNeedMore>(r)) break;
        r = http::parseResponseHead(state, in.substr(0, end));
    }
    return r;
}

void checkPlan(http::ResponseHead head, std::string_view method, bool addedGzip) {
    const http::ResponseBodyPlan plan = http::planResponseBody(head, method, addedGzip);
    if (!plan.ok()) return;
    const http::HeaderSet& h = head.headers;
    if (h.has("Transfer-Encoding")) std::abort();
    if (plan.kind == http::ResponseBodyKind::Chunked && (h.has("Content-Length") || h.has("Trailer"))) {
        std::abort();
    }
    if (plan.kind == http::ResponseBodyKind::Length && plan.length <= 0) std::abort();
    if (plan.kind == http::ResponseBodyKind::UntilClose && !plan.close) std::abort();
    if (plan.gunzip && (!addedGzip || plan.kind == http::ResponseBodyKind::None ||
                        h.has("Content-Encoding") || h.has("Content-Length"))) {
        std::abort();
    }
    if (const auto* lengths = h.values("Content-Length"); lengths && lengths->size() != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // The real limit, and a small one so that inputs of fuzzing size reach the limit paths too.
    for (const size_t limit : {http::kMaxResponseHeadBytes, size_t{200}}) {
        const http::ResponseHeadResult whole = parseWhole(in, limit);
        if (!same(whole, parseResumed(in, limit))) std::abort();
        if (const auto* c = std::get_if<http::ResponseComplete>(&whole)) {
            for (const char* method : {"GET", "HEAD"}) {
                checkPlan(c->head, method, false);
                checkPlan(c->head, method, true);
            }
        }
    }
    return 0;
}
