// The request target of a request line, by its form (RFC 9112 section 3.2), and its text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/url.hpp"

namespace http {

enum class TargetForm {
    Origin,     // "/path?query"
    Asterisk,   // "*"
    Absolute,   // "http://host/path?query", as sent to a forward proxy
    Authority,  // "host:port", for CONNECT only
};

struct Target {
    TargetForm form = TargetForm::Origin;
    // Path (decoded and raw) and query for the origin and absolute forms, scheme, user information and
    // host for the absolute form, host for the authority form. A request target has no fragment: a "#"
    // is kept as part of the path or the query.
    Url url;
};

// Nothing when the target cannot be read: empty, holding control bytes, a path with an invalid
// %-escape, an absolute URL without "scheme://" or with a bad host or port. The server answers those
// with its plain 400.
std::optional<Target> parseTarget(std::string_view method, std::string_view raw);

// The target as it goes into the upstream URL and the log:
//   origin:    the path, then "?" and the query exactly as received when a "?" was received;
//   asterisk:  "*";
//   absolute:  scheme "://" host, then the path and query as for the origin form;
//   authority: "//" host:port.
// User information in either form is left out.
// The path is written as escapedPath() gives it: as received when it needs no escaping, otherwise
// decoded and escaped afresh.
std::string targetText(const Target& target);

}  // namespace http
