#include "http/upstream_request.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "http/header_lines.hpp"
#include "http/host_port.hpp"
#include "http/punycode.hpp"

namespace http {

namespace {

constexpr std::array<std::string_view, 5> kNotCopied = {"Host", "User-Agent", "Content-Length",
                                                        "Transfer-Encoding", "Trailer"};

bool hasNonAscii(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

struct NameAndPort {
    std::string_view name;  // brackets kept
    std::string_view port;  // with its ":", or empty
};

// A Host value's name and port: "[::1]:80" -> "[::1]" ":80", "h:80" -> "h" ":80"; a colon-laden value
// without brackets ("::1") is all name.
NameAndPort splitHostValue(std::string_view hostPort) {
    const HostAndPort parts = splitHostAndPort(hostPort);
    if (parts.malformed || !parts.hasPort) return {hostPort, {}};
    // Cutting by length works because the host is the front of hostPort, brackets included: in
    // "[::1]:80" it takes 5 characters, which leaves ":80".
    return {parts.host, hostPort.substr(parts.host.size())};
}

// "bücher.example:8080" -> "xn--bcher-kva.example:8080". The port, when there is one, is kept apart
// from the conversion, which works on names only. Nothing when the name is not valid UTF-8.
std::optional<std::string> asciiHostPort(std::string_view hostPort) {
    const NameAndPort parts = splitHostValue(hostPort);
    std::optional<std::string> out = hostToAscii(parts.name);
    if (out) out->append(parts.port);
    return out;
}

// The zone of a bracketed IPv6 literal runs from its "%" to the "]"; an address itself holds no "%".
void removeZone(std::string& host) {
    if (!host.starts_with('[')) return;
    const size_t close = host.rfind(']');
    if (close == std::string::npos) return;
    const size_t percent = host.find('%');
    // Without a "%", percent is npos, which is larger than any index, so nothing is erased. In
    // "[fe80::1%25eth0]:80" the 7 characters from index 8 up to the "]" at 15 go, leaving
    // "[fe80::1]:80".
    if (percent < close) host.erase(percent, close - percent);
}

std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = std::min<size_t>(3, in.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
        }
        for (size_t k = 0; k < 4; ++k) {
            // n input bytes give n + 1 digits, and "=" fills the rest: "a" makes the group
            // 0x610000, whose first two digits are 24 and 16, so the result is "YQ==".
            out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return out;
}

}  // namespace

void writeRequestHead(const OutgoingHead& head, std::string& out) {
    static const HeaderSet kNoHeaders;
    const HeaderSet& headers = head.headers != nullptr ? *head.headers : kNoHeaders;

    out.append(head.method).append(" ").append(head.requestTarget).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(head.host).append("\r\n");

    const auto* agents = headers.values("User-Agent");
    if (agents == nullptr) {
        out.append("User-Agent: ").append(defaultUserAgent).append("\r\n");
    } else if (!agents->empty() && !agents->front().empty()) {
        out.append("User-Agent: ");
        appendFieldValue(out, agents->front());
        out.append("\r\n");
    }

    switch (head.framing) {
        case OutgoingHead::Framing::ContentLengthZero:
            out.append("Content-Length: 0\r\n");
            break;
        case OutgoingHead::Framing::Chunked:
            out.append("Transfer-Encoding: chunked\r\n");
            break;
        case OutgoingHead::Framing::None:
        case OutgoingHead::Framing::Raw:
            break;
    }

    appendHeaderLines(out, headers, kNotCopied);

    // The transport's own fields, in ascending order as well.
    if (head.addAcceptEncodingGzip) out.append("Accept-Encoding: gzip\r\n");
    if (!head.proxyAuthorization.empty()) {
        out.append("Proxy-Authorization: ");
        appendFieldValue(out, head.proxyAuthorization);
        out.append("\r\n");
    }

    out.append("\r\n");
}

bool shouldAddGzip(const HeaderSet& headers, std::string_view method) {
    return headers.first("Accept-Encoding").empty() && headers.first("Range").empty() && method != "HEAD";
}

HostValue cleanHost(std::string_view requestHost, std::string_view urlHost) {
    const std::string_view chosen = requestHost.empty() ? urlHost : requestHost;
    std::string value(chosen);
    if (hasNonAscii(chosen)) {
        // A name that is not UTF-8 stays as it is, and its bytes make it invalid below.
        if (std::optional<std::string> ascii = asciiHostPort(chosen)) value = std::move(*ascii);
    }
    // The check follows the conversion because it refuses raw non-ASCII bytes, and precedes the
    // zone's removal so that a forbidden character inside a zone still makes the value invalid.
    if (!isValidHost(value)) return HostValue{{}, false};
    removeZone(value);
    return HostValue{std::move(value), true};
}

std::string proxyRequestTarget(std::string_view wireHost, std::string_view port,
                               std::string_view pathAndQuery) {
    const std::string_view name = splitHostValue(wireHost).name;
    std::string out = "http://";
    const bool bareV6 = !name.starts_with('[') && name.find(':') != std::string_view::npos;
    if (bareV6) {
        out.append("[").append(name).append("]");
    } else {
        out.append(name);
    }
    if (!port.empty() && port != "80") out.append(":").append(port);
    out.append(pathAndQuery);
    return out;
}

bool methodUsuallyLacksBody(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
           method == "PROPFIND" || method == "SEARCH";
}

bool needsZeroLength(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

// The colon is written even when the password is empty. The receiver splits at the first one, so a
// user name must not hold a colon, while a password may. "u" and "p" give "Basic dTpw".
std::string basicProxyAuthorization(std::string_view user, std::string_view password) {
    std::string credentials(user);
    credentials.append(":").append(password);
    return "Basic " + base64(credentials);
}

}  // namespace http
