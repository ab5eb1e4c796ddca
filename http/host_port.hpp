// A host and port written as one piece of text, the way logs and error descriptions show them.
#pragma once

#include <string>
#include <string_view>

namespace http {

// "host:port"; a host holding a colon is an IPv6 address (a name never holds one) and goes in brackets,
// "[::1]:8080", so that the port stays apart from it. Any zone stays inside the brackets.
std::string hostPortText(std::string_view host, unsigned port);

// A socket endpoint the same way, from any type that gives its address (with to_string()) and port.
template <class Endpoint>
std::string endpointText(const Endpoint& endpoint) {
    return hostPortText(endpoint.address().to_string(), endpoint.port());
}

// An authority's host and port (RFC 3986 section 3.2.2), apart at the colon that starts the port: the
// one right after an IP literal's closing bracket, or else the only colon. A bare host with more than
// one colon is an IPv6 address without a port: "::1" is all host, and so is "a:b:80". The parts are
// not checked beyond that.
struct HostAndPort {
    std::string_view host;   // an IP literal with its brackets
    std::string_view port;   // without its colon
    bool hasPort = false;    // a colon is there, even with nothing after it
    bool malformed = false;  // "[" without "]", or anything but a port after the "]"
};
HostAndPort splitHostAndPort(std::string_view authority);

// RFC 9110 section 7.2: Host = uri-host [ ":" port ], so a Host value holds only the RFC 3986 reg-name
// and IP-literal characters (letters, digits, - . _ ~ ! $ & ' ( ) * + , ; = and the % of an escape or
// zone), the colon and the brackets. Nothing else, so that nothing a reader would take for a line
// break or a second field can get in. An empty value is valid (a target with no authority).
bool isValidHost(std::string_view host);

}  // namespace http
