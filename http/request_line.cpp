#include "http/request_line.hpp"

#include "http/header_set.hpp"
#include "http/host_port.hpp"
#include "http/text.hpp"

namespace http {

namespace {

bool isAlpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 3986 section 2: unreserved and sub-delims, the characters an authority may hold besides ":", "@",
// "[" "]" and escapes. Bytes from 0x80 up are let through as well: clients send raw UTF-8 host names.
bool isAuthorityChar(unsigned char c) {
    if (isAlpha(c) || isDigit(c) || c >= 0x80) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':  // unreserved
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':  // sub-delims
        case ',':
        case ';':
        case '=':
        case '%':
            return true;
        default:
            return false;
    }
}

bool isAllDigits(std::string_view s) {
    for (char c : s) {
        if (!isDigit(c)) return false;
    }
    return true;
}

bool hasOnlyAuthorityChars(std::string_view s, std::string_view alsoAllowed) {
    for (char c : s) {
        if (!isAuthorityChar(static_cast<unsigned char>(c)) &&
            alsoAllowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return hasValidEscapes(s);
}

// authority = [ userinfo "@" ] host [ ":" port ]   (RFC 3986 section 3.2); port = *DIGIT
bool isValidAuthority(std::string_view a) {
    const size_t at = a.rfind('@');
    if (at != std::string_view::npos) {
        if (!hasOnlyAuthorityChars(a.substr(0, at), ":")) return false;
        a.remove_prefix(at + 1);
    }
    const HostAndPort parts = splitHostAndPort(a);
    if (parts.malformed) return false;
    if (parts.host.starts_with('[')) {
        // IP-literal: an IPv6 address (with an optional zone) or IPvFuture, all within the brackets.
        if (!hasOnlyAuthorityChars(parts.host.substr(1, parts.host.size() - 2), ":")) return false;
    } else if (!hasOnlyAuthorityChars(parts.host, "")) {
        return false;
    }
    return isAllDigits(parts.port);
}

// What follows "scheme:" in an absolute target, or the whole of an authority-form target: an optional
// authority, a path, a query and a fragment. The query is passed on exactly as received, so only the
// path and the fragment, which are decoded, must hold well-formed escapes.
bool isValidHierPart(std::string_view rest, bool startsWithAuthority) {
    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        if (!hasValidEscapes(rest.substr(hash + 1))) return false;
        rest = rest.substr(0, hash);
    }
    rest = rest.substr(0, rest.find('?'));
    if (startsWithAuthority) {
        const size_t slash = rest.find('/');
        if (!isValidAuthority(rest.substr(0, slash))) return false;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    return hasValidEscapes(rest);
}

// request-target = origin-form / absolute-form / authority-form / asterisk-form   (RFC 9112 section 3.2)
bool isValidRequestTarget(std::string_view method, std::string_view target) {
    if (target.empty()) return false;
    for (char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    if (target == "*") return true;
    if (target.front() == '/') return isValidHierPart(target, false);
    if (method == "CONNECT") return isValidHierPart(target, true);

    // absolute-form: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ":"
    if (!isAlpha(static_cast<unsigned char>(target.front()))) return false;
    size_t i = 1;
    while (i < target.size() && target[i] != ':') {
        const auto c = static_cast<unsigned char>(target[i]);
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
        ++i;
    }
    if (i == target.size()) return false;
    const std::string_view rest = target.substr(i + 1);
    if (rest.substr(0, 2) == "//") return isValidHierPart(rest.substr(2), true);
    return isValidHierPart(rest, false);
}

}  // namespace

std::optional<RequestLine> parseRequestLine(std::string_view line) {
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;

    RequestLine out;
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!isToken(out.method)) return std::nullopt;
    const std::optional<HttpVersion> version = parseHttpVersion(line.substr(sp2 + 1));
    if (!version) return std::nullopt;
    out.versionMajor = version->major;
    out.versionMinor = version->minor;
    if (!isValidRequestTarget(out.method, out.target)) return std::nullopt;
    return out;
}

}  // namespace http
