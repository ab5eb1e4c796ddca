// Header sets written as wire lines, and reading comma-separated header values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_set.hpp"
#include "http/text.hpp"

namespace http {

// Appends a field value as it goes on the wire: a CR or LF inside it written as a space, so that no
// value can start a line of its own, and the value then trimmed of surrounding spaces and tabs.
void appendFieldValue(std::string& out, std::string_view value);

// Appends "Name: value\r\n" for every value of every field not named in excluded (compared without
// regard to case): names in ascending byte order, the values of one name in their order, each value
// written by appendFieldValue. A name that is not a valid token is left out.
void appendHeaderLines(std::string& out, const HeaderSet& headers,
                       std::span<const std::string_view> excluded = {});

// Whether a comma-separated value such as "keep-alive, Close" lists the token, compared without
// regard to case and ignoring blanks around the elements.
bool headerValueContainsToken(std::string_view value, std::string_view token);

// The same over every value of a header (null: the header is absent).
bool anyValueContainsToken(const ValueList* values, std::string_view token);

// RFC 9112 section 9.3: from HTTP/1.1 on, a connection persists after a message unless its Connection
// header (null: absent) lists "close"; before, it closes unless the header lists "keep-alive".
bool persistsByVersion(bool http11, const ValueList* connection);

// The field names a Trailer header declares (RFC 9110 section 6.5.2), canonical, each once, in the
// order listed. RFC 9110 section 6.5.1: a trailer must not carry what frames the message, or it could
// reframe it after the fact, so Transfer-Encoding, Trailer and Content-Length are set apart: a reader
// refuses a head that declares them, a writer leaves them out.
struct DeclaredTrailers {
    std::vector<std::string> names;    // the names that may follow the body
    std::vector<std::string> framing;  // the framing fields declared, which never may
};
DeclaredTrailers declaredTrailers(const ValueList& trailerValues);

// Whether Transfer-Encoding values (any range of strings) frame a body we can read: exactly one value,
// "chunked" in any case. Any other coding, or chunked after another, leaves the end of the body
// unknown to a reader that decodes chunked alone.
template <class Codings>
bool onlyChunked(const Codings& codings) {
    return codings.size() == 1 && equalsIgnoreCase(*codings.begin(), "chunked");
}

// Content-Length = 1*DIGIT, fitting a signed 64-bit count; nothing for anything else.
std::optional<int64_t> parseContentLength(std::string_view s);

// Repeated Content-Length values that agree, compared trimmed of blanks, are one length: the list then
// becomes its first value, trimmed. Differing values are how a second message is smuggled past one of
// two readers, so the first value that differs is returned and the list left as it was; null when
// they agree (or there is no value). The values are compared as text: "5" and "05" differ.
const std::string_view* collapseContentLengths(ValueList& lengths);

}  // namespace http
