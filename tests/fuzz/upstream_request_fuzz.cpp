// Writes the upstream request head for an arbitrary header set and request, and reads it back with the
// server's own request head parser: the bytes must form exactly one complete head, with the method,
// target, Host and framing the transport chose, and the set as the writer documents it (names that are
// no token and the framing fields left out, line breaks in values turned into spaces, blanks trimmed,
// the transport's own fields added).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_set.hpp"
#include "http/request_head.hpp"
#include "http/request_line.hpp"
#include "http/target.hpp"
#include "http/upstream_request.hpp"
#include "http/url.hpp"

namespace {

using Fields = std::map<std::string, std::vector<std::string>>;

// The input as a flags byte, then texts each ended by a single backslash (a doubled one stands for a
// literal backslash). Plain bytes are copied a run at a time: a long input is mostly such runs, and
// building the texts a byte at a time was a sixth of this target's time on the inputs a campaign grows.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : pos_(data), end_(data + size) {}

    bool empty() const { return pos_ == end_; }

    std::uint8_t byte() { return empty() ? 0 : *pos_++; }

    // Up to `max` characters; a backslash before another byte ends the text and takes that byte along.
    std::string text(std::size_t max) {
        std::string out;
        while (out.size() < max && !empty()) {
            const auto run = std::min<std::size_t>(max - out.size(), static_cast<std::size_t>(end_ - pos_));
            const void* found = std::memchr(pos_, '\\', run);
            if (found == nullptr) {
                out.append(reinterpret_cast<const char*>(pos_), run);
                pos_ += run;
                break;
            }
            const auto* slash = static_cast<const std::uint8_t*>(found);
            out.append(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(slash - pos_));
            pos_ = slash + 1;
            if (!empty() && *pos_++ != '\\') break;
            out += '\\';
        }
        return out;
    }

  private:
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string wireValue(std::string_view raw) {
    std::string v(raw);
    std::replace_if(
        v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    const auto first = std::find_if_not(v.begin(), v.end(), isBlank);
    const auto last = std::find_if_not(v.rbegin(), v.rend(), isBlank).base();
    return first < last ? std::string(first, last) : std::string();
}

// The server's parser refuses control bytes other than tab in a value, so no set the transport is
// handed holds one; CR and LF are kept, since the writer promises to neutralise them.
bool possibleValue(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
    });
}

// The request target the transport writes: the client's target as text, joined to the upstream's
// address, then that URL's path and query; "/" when the text is no target the server would pass on.
std::string upstreamTarget(std::string_view raw) {
    const std::string line = "GET " + std::string(raw) + " HTTP/1.1";
    const std::optional<http::RequestLine> rl = http::parseRequestLine(line);
    if (!rl) return "/";
    const std::optional<http::Target> target = http::parseTarget("GET", rl->target);
    if (!target) return "/";
    const http::UrlResult url = http::parseUrl("http://127.0.0.1:8080" + http::targetText(*target));
    return url.ok() ? url.url.requestURI() : "/";
}

Fields expectedFields(const http::OutgoingHead& head, const http::HeaderSet& set) {
    Fields out;
    const auto* agents = set.values("User-Agent");
    if (agents == nullptr) {
        out["User-Agent"].emplace_back(http::defaultUserAgent);
    } else if (!agents->front().empty()) {
        out["User-Agent"].push_back(wireValue(agents->front()));
    }
    if (head.framing == http::OutgoingHead::Framing::ContentLengthZero) out["Content-Length"].push_back("0");
    for (const http::HeaderField& f : set) {
        if (!http::isToken(f.name)) continue;
        if (f.name == "Host" || f.name == "User-Agent" || f.name == "Content-Length" ||
            f.name == "Transfer-Encoding" || f.name == "Trailer") {
            continue;
        }
        for (const std::string_view v : f.values) out[std::string(f.name)].push_back(wireValue(v));
    }
    if (head.addAcceptEncodingGzip) out["Accept-Encoding"].push_back("gzip");
    if (!head.proxyAuthorization.empty()) out["Proxy-Authorization"].push_back(head.proxyAuthorization);
    // The parser's one addition: HTTP/1.0's Pragma: no-cache becomes Cache-Control for later hops.
    if (const auto p = out.find("Pragma");
        p != out.end() && p->second.front() == "no-cache" && !out.contains("Cache-Control")) {
        out["Cache-Control"].push_back("no-cache");
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    http::OutgoingHead head;
    const std::uint8_t flags = in.byte();
    head.framing = static_cast<http::OutgoingHead::Framing>(flags & 3);
    head.addAcceptEncodingGzip = (flags & 4) != 0;
    head.method = in.text(16);
    if (!http::isToken(head.method)) head.method = "GET";
    head.requestTarget = upstreamTarget(in.text(64));
    const http::HostValue host = http::cleanHost(in.text(32), "127.0.0.1:8080");
    head.host = host.valid ? host.value : "";
    if ((flags & 8) != 0) {
        const std::string user = in.text(16);
        head.proxyAuthorization = http::basicProxyAuthorization(user, in.text(16));
    }
    http::HeaderSet set;
    while (!in.empty()) {
        const std::string name = in.text(24);
        const std::string value = in.text(48);
        if (possibleValue(value)) set.add(name, value);
    }
    head.headers = &set;

    std::string bytes;
    http::writeRequestHead(head, bytes);
    http::RequestHeadState state;
    const http::RequestHeadResult r = http::parseRequestHead(state, bytes);
    const auto* c = std::get_if<http::Complete>(&r);
    if (c == nullptr || c->consumed != bytes.size()) std::abort();
    const http::RequestHead& got = c->head;
    if (got.method != head.method || got.target != head.requestTarget || got.host != head.host ||
        got.versionMajor != 1 || got.versionMinor != 1) {
        std::abort();
    }
    const bool chunked = head.framing == http::OutgoingHead::Framing::Chunked;
    if ((got.framing == http::BodyFraming::Chunked) != chunked) std::abort();
    if (got.framing == http::BodyFraming::Length) std::abort();

    // Both sides in ascending name order, compared field by field without copying the parsed values.
    const Fields want = expectedFields(head, set);
    std::vector<const http::HeaderField*> parsed;
    got.headers.visitSorted([&](const http::HeaderField& f) { parsed.push_back(&f); });
    if (parsed.size() != want.size()) std::abort();
    auto expected = want.begin();
    for (const http::HeaderField* f : parsed) {
        if (f->name != expected->first || f->values != expected->second) std::abort();
        ++expected;
    }
    return 0;
}
