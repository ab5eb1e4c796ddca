// The first line of an HTTP/1.x request: method, target and version, each checked on its own.
#pragma once

#include <optional>
#include <string_view>

namespace http {

struct RequestLine {
    std::string_view method;  // views into the parsed line
    std::string_view target;
    int versionMajor = 0;
    int versionMinor = 0;
};

// request-line = method SP request-target SP HTTP-version   (RFC 9112 section 3)
// Exactly one space between the parts; the method must be a token (case kept: methods are
// case-sensitive), the version "HTTP/" DIGIT "." DIGIT with any digits, since which majors are served is
// the caller's decision, and the target one of the four forms of RFC 9112 section 3.2. Returns nothing
// when any part is malformed.
std::optional<RequestLine> parseRequestLine(std::string_view line);

}  // namespace http
