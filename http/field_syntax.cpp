#include "http/field_syntax.hpp"

#include "http/header_set.hpp"

namespace http {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// RFC 9110 section 5.5: no control characters except HTAB (CR, LF and NUL in particular).
bool isValidFieldValue(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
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
