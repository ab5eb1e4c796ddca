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

// field-value bytes (RFC 9110 section 5.5), which reason phrases share (RFC 9112 section 4): anything
// but the control characters, horizontal tab excepted. CR, LF and NUL in particular are refused.
constexpr bool isFieldValueChar(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 || c == '\t') && c != 0x7f;
}
bool isValidFieldValue(std::string_view value);
// Copies a value to `out` (room for value.size()) while checking it as isValidFieldValue does; false,
// with `out` partly written, when it is not valid.
bool copyFieldValue(std::string_view value, char* out);

}  // namespace http
