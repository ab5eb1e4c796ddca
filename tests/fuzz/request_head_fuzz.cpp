// Feeds arbitrary bytes to the request head parser, whole and in three pieces; it must never crash, hang
// or read out of bounds, and how the bytes arrive must never change the outcome.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cuts.hpp"
#include "http/request_head.hpp"

namespace {

bool sameFields(const http::HeaderSet& a, const http::HeaderSet& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const http::HeaderField& x, const http::HeaderField& y) {
                          return x.name == y.name && x.values == y.values;
                      });
}

// Whether two outcomes agree on everything a caller may act on. Compared field by field rather than
// flattened into text, which cost as much as the parsing itself.
bool same(const http::RequestHeadResult& a, const http::RequestHeadResult& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<http::Reject>(&a)) return x->kind == std::get<http::Reject>(b).kind;
    const auto* x = std::get_if<http::Complete>(&a);
    if (x == nullptr) return true;
    const auto& y = std::get<http::Complete>(b);
    const http::RequestHead& h = x->head;
    const http::RequestHead& g = y.head;
    return x->consumed == y.consumed && h.method == g.method && h.target == g.target &&
           h.versionMajor == g.versionMajor && h.versionMinor == g.versionMinor && h.host == g.host &&
           h.transferEncoding == g.transferEncoding && h.contentLength == g.contentLength &&
           h.framing == g.framing && h.closeRequested == g.closeRequested &&
           h.keepAliveRequested == g.keepAliveRequested && h.expectContinue == g.expectContinue &&
           h.expectOther == g.expectOther && h.http2Preface == g.http2Preface &&
           sameFields(h.headers, g.headers);
}

http::RequestHeadResult parseWhole(std::string_view in, size_t limit) {
    http::RequestHeadState state(limit);
    http::RequestHeadResult r = http::parseRequestHead(state, in);
    if (const auto* c = std::get_if<http::Complete>(&r); c && (c->consumed == 0 || c->consumed > in.size())) {
        std::abort();
    }
    if (const auto* rej = std::get_if<http::Reject>(&r)) {
        if (http::rejectionResponse(*rej).rfind("HTTP/1.1 ", 0) != 0) std::abort();
    }
    return r;
}

// The same bytes arriving in three reads, each call seeing everything received so far.
http::RequestHeadResult parseResumed(std::string_view in, size_t limit) {
    const auto [a, b] = fuzz::cutsOf(in);
    http::RequestHeadState state(limit);
    http::RequestHeadResult r = http::NeedMore{};
    for (const size_t end : {a, b, in.size()}) {
        if (!std::holds_alternative<http::NeedMore>(r)) break;
        r = http::parseRequestHead(state, in.substr(0, end));
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // The real limit, and a small one so that inputs of fuzzing size reach the TooLarge paths too.
    for (const size_t limit : {http::kMaxRequestHeadBytes, size_t{200}}) {
        if (!same(parseWhole(in, limit), parseResumed(in, limit))) std::abort();
    }
    return 0;
}
