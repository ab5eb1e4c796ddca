/*
 * Splits a field line at its first colon and grades it by the first check that fails: a blank
 * around the name, then the name's characters, then the value's.
 */
#include "http/field_syntax.hpp"

#include <algorithm>

#include "http/header_set.hpp"
#include "http/text.hpp"

namespace http {

bool isValidFieldValue(std::string_view value) {
    return std::all_of(value.begin(), value.end(), isFieldValueChar);
}

FieldLine parseFieldLine(std::string_view line) {
    FieldLine out;
    if (line.empty() || isBlank(line.front())) {
        out.status = FieldLineStatus::Malformed;
        return out;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        out.status = FieldLineStatus::Malformed;
        return out;
    }
    out.name = line.substr(0, colon);
    out.value = trimBlanks(line.substr(colon + 1));
    // back() needs a character, so an empty name passes on to isToken, which refuses it: ": x" is
    // InvalidName, "a : x" Malformed.
    if (!out.name.empty() && isBlank(out.name.back())) {
        out.status = FieldLineStatus::Malformed;
    } else if (!isToken(out.name)) {
        out.status = FieldLineStatus::InvalidName;
    } else if (!isValidFieldValue(out.value)) {
        out.status = FieldLineStatus::InvalidValue;
    }
    return out;
}

}  // namespace http
