// A host and port written as one piece of text, the way logs and error descriptions show them.
#pragma once

#include <string>
#include <string_view>

namespace http {

// "host:port"; a host holding a colon is an IPv6 address (a name never holds one) and goes in brackets,
// "[::1]:8080", so that the port stays apart from it. Any zone stays inside the brackets.
std::string hostPortText(std::string_view host, unsigned port);

}  // namespace http
