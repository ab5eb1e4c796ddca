#include "http/url.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "http/text.hpp"

namespace http {

namespace {

// Which part of a URL a text belongs to: the parts differ in the bytes they allow unescaped.
enum class Part { Path, Host, Zone, Userinfo, Fragment };

constexpr bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and `more`, as a table: every byte of every target is looked up in one.
constexpr std::array<bool, 256> alnumAnd(std::string_view more) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[static_cast<size_t>(c)] = isAlnum(static_cast<unsigned char>(c));
    for (const char c : more) table[static_cast<unsigned char>(c)] = true;
    return table;
}

// RFC 3986 reg-name and IP-literal characters, plus "<", ">" and '"', which some hosts in the wild
// carry and which do no harm in a Host header. Anything else (space, "{", "\", "%" outside an escape,
// control bytes) cannot be part of a host.
constexpr auto kHostChars = alnumAnd("-._~!$&'()*+,;=:[]<>\"");
bool allowedInHost(unsigned char c) {
    return kHostChars[c];
}

// Bytes a path is written with when it has to be escaped afresh: unreserved ones and the
// sub-delimiters that never change a path's meaning for a server.
constexpr auto kEscapedPathChars = alnumAnd("-._~$&+,/:;=@");
bool keptInEscapedPath(unsigned char c) {
    return kEscapedPathChars[c];
}

// Bytes a received path may hold for it to be passed on exactly as received.
constexpr auto kRawPathChars = alnumAnd("-._~$&+,/:;=@!'()*[]%");
bool allowedRawInPath(unsigned char c) {
    return kRawPathChars[c];
}

constexpr auto kUserinfoChars = alnumAnd("-._:~!$&'()*+,;=%@");
bool allowedInUserinfo(unsigned char c) {
    return kUserinfoChars[c];
}

void appendHexByte(std::string& out, unsigned char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
}

// Decodes the %XX escapes of s into out. On failure returns the reason. In a host an escape may only
// stand for a non-ASCII byte or for the "%" that introduces an IPv6 zone (RFC 6874), and no byte may
// appear that a host cannot hold; a zone may also escape ASCII bytes that a host allows.
std::string unescape(std::string_view s, Part part, std::string& out) {
    out.clear();
    out.reserve(s.size());
    const bool anyByte = part != Part::Host && part != Part::Zone;
    for (std::size_t i = 0; i < s.size();) {
        if (anyByte) {
            // Up to the next escape, the bytes are taken as they are.
            const size_t escape = std::min(s.find('%', i), s.size());
            out.append(s.substr(i, escape - i));
            i = escape;
            if (i == s.size()) break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            const int high = i + 2 < s.size() ? hexDigitValue(s[i + 1]) : -1;
            const int low = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
            if (high < 0 || low < 0) return "invalid URL escape " + quoted(s.substr(i, 3));
            const std::string_view escape = s.substr(i, 3);
            const auto value = static_cast<unsigned char>(high << 4 | low);
            if (part == Part::Host && high < 8 && escape != "%25")
                return "invalid URL escape " + quoted(escape);
            if (part == Part::Zone && escape != "%25" && value != ' ' && !allowedInHost(value)) {
                return "invalid URL escape " + quoted(escape);
            }
            out += static_cast<char>(value);
            i += 3;
            continue;
        }
        if ((part == Part::Host || part == Part::Zone) && c < 0x80 && !allowedInHost(c)) {
            return "invalid character " + quoted(s.substr(i, 1)) + " in host name";
        }
        out += static_cast<char>(c);
        ++i;
    }
    return {};
}

// A port is optional, but once there is a ":" only digits may follow it.
bool validOptionalPort(std::string_view colonPort) {
    if (colonPort.empty()) return true;
    if (colonPort.front() != ':') return false;
    return std::all_of(colonPort.begin() + 1, colonPort.end(), isDigit);
}

std::string invalidPort(std::string_view colonPort) {
    return "invalid port " + quoted(colonPort) + " after host";
}

// host = IP-literal [ ":" port ] / reg-name [ ":" port ]   (RFC 3986 section 3.2.2)
std::string parseHost(std::string_view host, std::string& out) {
    if (host.starts_with('[')) {
        const std::size_t close = host.rfind(']');
        if (close == std::string_view::npos) return "missing ']' in host";
        const std::string_view colonPort = host.substr(close + 1);
        if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
        // The zone of a link-local address ("[fe80::1%25eth0]") allows more than the host around it.
        const std::size_t zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            std::string before, zoneText, after;
            if (auto reason = unescape(host.substr(0, zone), Part::Host, before); !reason.empty())
                return reason;
            if (auto reason = unescape(host.substr(zone, close - zone), Part::Zone, zoneText);
                !reason.empty()) {
                return reason;
            }
            if (auto reason = unescape(host.substr(close), Part::Host, after); !reason.empty()) return reason;
            out = before + zoneText + after;
            return {};
        }
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        const std::string_view colonPort = host.substr(colon);
        if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
    }
    return unescape(host, Part::Host, out);
}

// authority = [ userinfo "@" ] host [ ":" port ]. The last "@" ends the user information, so a
// password holding an unescaped "@" still parses.
std::string parseAuthority(std::string_view authority, Url& url) {
    const std::size_t at = authority.rfind('@');
    const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto reason = parseHost(host, url.host); !reason.empty()) return reason;
    if (at == std::string_view::npos) return {};

    const std::string_view userinfo = authority.substr(0, at);
    if (!std::all_of(userinfo.begin(), userinfo.end(),
                     [](char c) { return allowedInUserinfo(static_cast<unsigned char>(c)); })) {
        return "invalid userinfo";
    }
    std::string decoded;
    if (auto reason = unescape(userinfo, Part::Userinfo, decoded); !reason.empty()) return reason;
    url.hasUserinfo = true;
    url.userinfo = userinfo;
    return {};
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ":". A text that does not begin that
// way has no scheme and is a relative reference.
std::string splitScheme(std::string_view text, std::string& scheme, std::string_view& rest) {
    rest = text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) return {};
            continue;
        }
        if (c == ':') {
            if (i == 0) return "missing protocol scheme";
            scheme = lowerAscii(text.substr(0, i));
            rest = text.substr(i + 1);
        }
        return {};
    }
    return {};
}

bool hasControlByte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// The reference without its fragment.
std::string parseReference(std::string_view text, bool requestTarget, Url& url) {
    if (hasControlByte(text)) return "invalid control character in URL";
    if (requestTarget && text.empty()) return "empty url";

    std::string_view rest;
    if (auto reason = splitScheme(text, url.scheme, rest); !reason.empty()) return reason;

    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        url.hasQuery = true;
        url.rawQuery = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    if (!rest.starts_with('/')) {
        if (!url.scheme.empty()) {
            url.opaque = rest;
            return {};
        }
        if (requestTarget) return "invalid URI for request";
        // "a:b/c" would read as scheme "a"; a relative "a:b" would be taken for one by the next reader.
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
            return "first path segment in URL cannot contain colon";
        }
    }

    // In a request target without a scheme, "//x" is a path; in a reference it is a network-path
    // reference, unless a third slash makes it an empty authority.
    const bool authority =
        rest.starts_with("//") && (!url.scheme.empty() || (!requestTarget && !rest.starts_with("///")));
    if (authority) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (auto reason = parseAuthority(rest.substr(0, slash), url); !reason.empty()) return reason;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }

    if (auto reason = unescape(rest, Part::Path, url.path); !reason.empty()) return reason;
    url.rawPath = rest;
    return {};
}

UrlResult parse(std::string_view text, bool requestTarget) {
    UrlResult result;
    std::string_view reference = text;
    std::string_view fragment;
    if (!requestTarget) {
        if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
            reference = text.substr(0, hash);
            fragment = text.substr(hash + 1);
        }
    }
    std::string reason = parseReference(reference, requestTarget, result.url);
    if (reason.empty()) {
        std::string decoded;
        reason = unescape(fragment, Part::Fragment, decoded);
    }
    if (!reason.empty()) {
        result.url = Url{};
        result.error = "parse " + quoted(text) + ": " + reason;
    }
    return result;
}

std::string decode(std::string_view s) {
    std::string out;
    unescape(s, Part::Userinfo, out);  // checked when the URL was parsed
    return out;
}

// Splits "host:port" at a colon only when digits alone follow it, so the colons of a bare IPv6
// address stay in the host.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view host) {
    std::string_view port;
    if (const std::size_t colon = host.rfind(':');
        colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return {host, port};
}

}  // namespace

UrlResult parseUrl(std::string_view text) {
    return parse(text, false);
}

UrlResult parseRequestUrl(std::string_view text) {
    return parse(text, true);
}

std::string Url::requestURI() const {
    std::string out = opaque.empty() ? escapedPath(*this) : opaque;
    if (out.empty()) out = "/";
    if (hasQuery) {
        out += '?';
        out += rawQuery;
    }
    return out;
}

std::string Url::username() const {
    return decode(userinfo.substr(0, userinfo.find(':')));
}

std::string Url::password() const {
    const std::size_t colon = userinfo.find(':');
    return colon == std::string::npos ? std::string() : decode(std::string_view(userinfo).substr(colon + 1));
}

bool Url::hasPassword() const {
    return userinfo.find(':') != std::string::npos;
}

std::string hostnameOf(const Url& url) {
    return std::string(splitHostPort(url.host).first);
}

std::string portOf(const Url& url) {
    return std::string(splitHostPort(url.host).second);
}

std::string escapedPath(const Url& url) {
    const bool keepRaw = std::all_of(url.rawPath.begin(), url.rawPath.end(),
                                     [](char c) { return allowedRawInPath(static_cast<unsigned char>(c)); });
    if (keepRaw) {
        // Without an escape the raw path decodes to itself, so it need not be decoded again.
        if (url.rawPath.find('%') == std::string::npos) {
            if (url.rawPath == url.path) return url.rawPath;
        } else {
            std::string decoded;
            if (unescape(url.rawPath, Part::Path, decoded).empty() && decoded == url.path) return url.rawPath;
        }
    }
    std::string out;
    out.reserve(url.path.size());
    for (char ch : url.path) {
        const auto c = static_cast<unsigned char>(ch);
        if (keptInEscapedPath(c)) {
            out += ch;
        } else {
            appendHexByte(out, c);
        }
    }
    return out;
}

std::string escapeHost(std::string_view host) {
    std::string out;
    out.reserve(host.size());
    for (char ch : host) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80 && allowedInHost(c)) {
            out += ch;
        } else {
            appendHexByte(out, c);
        }
    }
    return out;
}

}  // namespace http
