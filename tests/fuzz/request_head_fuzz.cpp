// Feeds arbitrary bytes to the request head parser, whole and in three pieces; it must never crash, hang
// or read out of bounds, and how the bytes arrive must never change the outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_head.hpp"
#include "cuts.hpp"

namespace {

// Everything a caller may act on, flattened for comparison.
std::string summary(const http::RequestHeadResult& r) {
    if (std::holds_alternative<http::NeedMore>(r)) return "more";
    if (const auto* rej = std::get_if<http::Reject>(&r)) {
        const std::string answer = http::rejectionResponse(*rej);
        if (answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
        return "reject " + std::to_string(static_cast<int>(rej->kind));
    }
    const auto& c = std::get<http::Complete>(r);
    const http::RequestHead& h = c.head;
    std::string s = std::to_string(c.consumed) + '\n' + h.method + '\n' + h.target + '\n' +
                    std::to_string(h.versionMajor * 10 + h.versionMinor) + '\n' + h.host + '\n';
    for (const std::string& te : h.transferEncoding) s += te + '\n';
    s += std::to_string(h.contentLength.value_or(-1)) + ' ' + std::to_string(static_cast<int>(h.framing));
    s += std::to_string(h.closeRequested) + std::to_string(h.keepAliveRequested) +
         std::to_string(h.expectContinue) + std::to_string(h.expectOther) + std::to_string(h.http2Preface);
    for (const http::HeaderField& f : h.headers) {
        s += '\n' + f.name;
        for (const std::string& v : f.values) s += '\n' + v;
    }
    return s;
}

std::string parseWhole(std::string_view in, size_t limit) {
    http::RequestHeadState state(limit);
    const http::RequestHeadResult r = http::parseRequestHead(state, in);
    if (const auto* c = std::get_if<http::Complete>(&r); c && (c->consumed == 0 || c->consumed > in.size())) {
        std::abort();
    }
    return summary(r);
}

// The same bytes arriving in three reads, each call seeing everything received so far.
std::string parseResumed(std::string_view in, size_t limit) {
    const auto [a, b] = fuzz::cutsOf(in);
    http::RequestHeadState state(limit);
    http::RequestHeadResult r = http::NeedMore{};
    for (const size_t end : {a, b, in.size()}) {
        if (!std::holds_alternative<http::NeedMore>(r)) break;
        r = http::parseRequestHead(state, in.substr(0, end));
    }
    return summary(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // The real limit, and a small one so that inputs of fuzzing size reach the TooLarge paths too.
    for (const size_t limit : {http::kMaxRequestHeadBytes, size_t{200}}) {
        if (parseWhole(in, limit) != parseResumed(in, limit)) std::abort();
    }
    return 0;
}
