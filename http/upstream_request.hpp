// The head of a request as the transport writes it to the upstream (or to a proxy), and the small
// decisions that shape it.
#pragma once

#include <string>
#include <string_view>

#include "http/header_set.hpp"

namespace http {

// Sent when the forwarded request carries no User-Agent of its own.
inline constexpr std::string_view defaultUserAgent = "brevlo-proxy-ostrel/1.0";

struct OutgoingHead {
    std::string method;
    std::string requestTarget;           // path and query; the absolute URL when going through an http proxy
    std::string host;                    // the Host value, already chosen by cleanHost() and valid
    const HeaderSet* headers = nullptr;  // the forwarded set; nullptr writes none
    // The body framing the transport chose; the set's own framing fields are never copied.
    enum class Framing {
        None,               // no body and no length line
        ContentLengthZero,  // no body, but "Content-Length: 0" for servers that want one (POST, ...)
        Chunked,            // "Transfer-Encoding: chunked"
        Raw,                // unframed, until the body ends (CONNECT)
    } framing = Framing::None;
    bool addAcceptEncodingGzip = false;  // the transport asks for gzip itself, see shouldAddGzip()
    std::string proxyAuthorization;      // the proxy's credentials line value; empty adds none
};

// The request line and fields through the empty line, in this fixed order:
//   METHOD TARGET HTTP/1.1, Host, User-Agent, the framing line, the set's other fields (names in
//   ascending byte order, one line per value), then the transport's own Accept-Encoding and
//   Proxy-Authorization, likewise in ascending order.
// User-Agent is the set's first value with line breaks turned into spaces and blanks trimmed; with no
// User-Agent in the set it is defaultUserAgent, and an empty first value means no User-Agent line, the
// way a client says it wants none sent. Host, User-Agent, Content-Length, Transfer-Encoding and Trailer
// of the set are not copied: the first two are written above, and the framing is the transport's own,
// since copying a client's could frame the body differently from how it is really sent.
// Appended to `out`.
void writeRequestHead(const OutgoingHead& head, std::string& out);

// Whether the transport asks for gzip itself, and then decodes it: only when the client expressed no
// wish about encodings (first Accept-Encoding absent or empty), asked for no byte range (which would
// be a range of the compressed bytes), and the method is not HEAD (nothing to decode).
bool shouldAddGzip(const HeaderSet& headers, std::string_view method);

struct HostValue {
    std::string value;  // empty when not valid, so that it can be written as an empty Host
    bool valid = true;
};

// The Host to write: the request's, or the URL's host and port when the request's is empty; put into
// ASCII (punycode.hpp) when it holds non-ASCII bytes; an IPv6 zone ("[fe80::1%25eth0]" or
// "[fe80::1%eth0]") removed, since RFC 6874 section 4 forbids sending it. Not valid when it holds a
// character no Host may hold (anything but letters, digits and ! $ % & ' ( ) * + , - . : ; = [ ] _ ~),
// so that nothing the upstream would read as a line break or a second field can get in.
HostValue cleanHost(std::string_view requestHost, std::string_view urlHost);

// The absolute URL that asks an http proxy for the upstream: "http://", the Host as written on the wire
// (cleanHost()'s value: ASCII, any zone removed) without a port of its own, then ":" and `port` unless
// that is 80 or empty, then `pathAndQuery`. The configured port goes in rather than the Host's (which
// names none), so that an upstream on another port is reached through the proxy too.
std::string proxyRequestTarget(std::string_view wireHost, std::string_view port,
                               std::string_view pathAndQuery);

// GET HEAD DELETE OPTIONS PROPFIND SEARCH: methods whose requests seldom carry a body, so the transport
// first checks whether a body it has been handed holds any bytes at all.
bool methodUsuallyLacksBody(std::string_view method);

// POST PUT PATCH: methods for which many servers want a length even when there is no body.
bool needsZeroLength(std::string_view method);

// "Basic " and the base64 of "user:password" (RFC 7617).
std::string basicProxyAuthorization(std::string_view user, std::string_view password);

}  // namespace http
