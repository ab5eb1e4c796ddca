// URLs as this service reads them: the upstream URL of each forwarded request, proxy settings, and the
// absolute and authority forms of request targets. Pure text work, no name resolution.
#pragma once

#include <string>
#include <string_view>

namespace http {

struct Url {
    std::string scheme;  // lower case; empty in a reference without one ("//host/p", "/p")
    // What follows "scheme:" when no "/" does, as in "localhost:3128": such a text names no host.
    std::string opaque;
    bool hasUserinfo = false;
    std::string userinfo;  // as written before the authority's last "@", escapes kept
    // Decoded, with ":port" when a colon was written: "192.0.2.10:80", "[::1]:8080", ":80", "h:".
    std::string host;
    std::string path;       // decoded
    std::string rawPath;    // as written
    bool hasQuery = false;  // a "?" was written, even with nothing after it
    std::string rawQuery;   // as written, without the "?"

    // Path and query as they go on a request line: the path as escapedPath() gives it ("/" when
    // empty), then "?" and the raw query when a "?" was written.
    std::string requestURI() const;
    std::string username() const;  // decoded
    std::string password() const;  // decoded
    bool hasPassword() const;
};

struct UrlResult {
    Url url;
    std::string error;  // empty on success, else: parse "TEXT": REASON
    bool ok() const { return error.empty(); }
};

// RFC 3986 reference syntax: the authority runs from "//" to the first "/", "?" or "#"; an "@" in it
// ends user information; a host may be a bracketed IPv6 literal; a port must be all digits (an empty
// one is allowed). A "#" starts a fragment, which is checked and then dropped, as it is never sent.
UrlResult parseUrl(std::string_view text);

// An absolute URL as a request target: no fragment exists there, so a "#" is an ordinary byte of the
// path or the query, and a text that is neither absolute nor a path beginning with "/" fails.
UrlResult parseRequestUrl(std::string_view text);

// The host without port and brackets ("[::1]:8080" -> "::1"), and the port text ("8080", or empty).
std::string hostnameOf(const Url& url);
std::string portOf(const Url& url);

// The path as written on the wire: as received when every byte of it is allowed in a path or belongs
// to a percent-escape; otherwise the decoded path escaped afresh, every byte other than letters,
// digits and - . _ ~ $ & + , / : ; = @ as %XX.
std::string escapedPath(const Url& url);

// A decoded host written back in URL form: bytes that may not stand in a host, such as non-ASCII
// ones or a zone's "%", as %XX.
std::string escapeHost(std::string_view host);

}  // namespace http
