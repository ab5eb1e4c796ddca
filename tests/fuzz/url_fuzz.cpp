// Feeds arbitrary bytes to the URL parsers and to the request target as the server hands it on: nothing
// may crash or read out of bounds, a failure must be a one-line description, a target written back as
// text must read back as the same target, the upstream URL built from it must give a request line
// that parses with the exact target it was written with, and building that URL from the parsed target
// must give what parsing the joined text gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_line.hpp"
#include "http/target.hpp"
#include "http/url.hpp"
#include "http/url_prefix.hpp"

namespace {

bool sameUrl(const http::Url& a, const http::Url& b) {
    return a.scheme == b.scheme && a.opaque == b.opaque && a.hasUserinfo == b.hasUserinfo &&
           a.userinfo == b.userinfo && a.host == b.host && a.path == b.path && a.hasQuery == b.hasQuery &&
           a.rawQuery == b.rawQuery;
}

void checkParsed(const http::UrlResult& r) {
    if (!r.ok()) {
        // The description goes into one log line, quoting the text with its control bytes escaped.
        if (r.error.rfind("parse \"", 0) != 0 || r.error.find_first_of("\r\n") != std::string::npos) {
            std::abort();
        }
        return;
    }
    const http::Url& u = r.url;
    if (u.requestURI().empty()) std::abort();
    (void)u.username();
    (void)u.password();
    (void)http::hostnameOf(u);
    (void)http::portOf(u);
    (void)http::escapeHost(u.host);
}

// What the service does with a target it accepted: write it back as text, then join it to the
// upstream's address and send the path and query of that URL.
void checkTarget(std::string_view method, std::string_view raw) {
    const std::string line = std::string(method) + " " + std::string(raw) + " HTTP/1.1";
    const std::optional<http::RequestLine> rl = http::parseRequestLine(line);
    if (!rl) return;  // the server answers 400 before any target is read
    const std::optional<http::Target> target = http::parseTarget(method, rl->target);
    if (!target) return;
    const std::string text = http::targetText(*target);

    // The text goes into the request's log line.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        std::abort();
    }
    // Only the origin form reaches the upstream, so only its text must read back as the same target.
    // The others are written for the log alone: the authority form as "//host:port", which reads as a
    // path, and the absolute form with its host escaped as a URL's, where a raw non-ASCII byte of an
    // IPv6 zone comes back as an escape that a zone may not hold.
    if (target->form == http::TargetForm::Origin) {
        const std::optional<http::Target> again = http::parseTarget(method, text);
        if (!again || again->form != target->form || !sameUrl(again->url, target->url)) std::abort();
        if (http::targetText(*again) != text) std::abort();
    }

    static const http::UrlPrefix prefix("127.0.0.1", "8080");
    const http::UrlResult upstream = http::parseUrl(prefix.text() + text);
    checkParsed(upstream);
    // Behind a plain prefix an origin-form target is left to the parse only when that fails.
    http::Url direct;
    if (prefix.joinOrigin(*target, text, direct)) {
        if (!upstream.ok() || !sameUrl(direct, upstream.url) || direct.rawPath != upstream.url.rawPath) {
            std::abort();
        }
    } else if (target->form == http::TargetForm::Origin && upstream.ok()) {
        std::abort();
    }
    if (!upstream.ok()) return;  // the service answers 500 with its own log line
    const std::string uri = upstream.url.requestURI();
    const std::string upstreamLine = std::string(method) + " " + uri + " HTTP/1.1";
    const std::optional<http::RequestLine> sent = http::parseRequestLine(upstreamLine);
    if (!sent || sent->method != method || sent->target != uri) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    checkParsed(http::parseUrl(in));
    checkParsed(http::parseRequestUrl(in));
    // One method per input, the one whose request line such a target belongs on: checking every
    // method for every input would triple the work for a few more rejections.
    const bool authority = !in.starts_with('/') && in.find("://") == std::string_view::npos;
    checkTarget(in == "*" ? "OPTIONS" : authority ? "CONNECT" : "GET", in);
    return 0;
}
