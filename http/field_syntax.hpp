// The syntax shared by the field sections we parse, request heads and chunked trailers: one "name: value"
// line.
#pragma once

#include <string_view>

namespace http {

enum class FieldLineStatus {
    Ok,
    Malformed,     // no colon, blanks before it, or a line that starts with a blank (obsolete folding)
    InvalidName,   // the name is empty or holds a character outside the token set
    InvalidValue,  // the value holds a control character other than horizontal tab
};

struct FieldLine {
    FieldLineStatus status = FieldLineStatus::Ok;
    // Views into the parsed line; set whenever the line had a usable colon, also for InvalidName and
    // InvalidValue, so that a caller that ranks several faults can still see which field it was.
    std::string_view name;
    std::string_view value;  // without surrounding spaces and tabs
};

// field-line = field-name ":" OWS field-value OWS   (RFC 9112 section 5), the line without its CRLF.
// RFC 9112 section 5.1 forbids whitespace between name and colon (a classic smuggling vector), and section
// 5.2 lets a server reject obsolete line folding, which we do rather than guess at what it meant.
FieldLine parseFieldLine(std::string_view line);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace http
